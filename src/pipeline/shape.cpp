#include "pipeline/shape.hpp"

#include "audio/resample.hpp"

namespace vorbellix::pipeline::shape {

core::Result<ShapedTranscript, DictationError> transcribe_and_shape(std::span<const float> samples,
                                                                     std::uint32_t sample_rate,
                                                                     stt::SttEngine& engine,
                                                                     const settings::Settings& settings) {
  auto resampled = audio::resample_to_16k(samples, sample_rate);
  if (!resampled) return std::unexpected(DictationError{DictationError::Kind::Resample, resampled.error().message()});
  if (resampled->empty()) return std::unexpected(DictationError{DictationError::Kind::NoSpeech, {}});
  stt::AudioClip clip;
  clip.duration_ms = static_cast<std::uint32_t>(resampled->size() * 1000 / audio::kEngineRate);
  clip.samples = std::move(*resampled);
  clip.sample_rate = audio::kEngineRate;
  stt::TranscribeOptions options;
  options.language = settings.stt.language;
  options.translate = settings.stt.translate_to_english;
  auto transcript = engine.transcribe(std::move(clip), options);
  if (!transcript)
    return std::unexpected(DictationError{DictationError::Kind::Transcription, transcript.error().message()});
  ShapedTranscript out;
  out.text = transcript->text;
  out.language = transcript->language;
  out.provider = transcript->provider;
  return out;
}

}  // namespace vorbellix::pipeline::shape
