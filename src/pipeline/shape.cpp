#include "pipeline/shape.hpp"

#include "audio/resample.hpp"
#include "dictionary/shaping.hpp"

namespace vorbellix::pipeline::shape {

dictionary::Dictionary to_dictionary(const settings::Dictionary& d) {
  dictionary::Dictionary out;
  out.enabled = d.enabled;
  for (const auto& t : d.terms) out.terms.push_back({t.term, t.variants});
  for (const auto& r : d.replacements) out.replacements.push_back({r.from, r.to});
  return out;
}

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
  const auto dictionary = to_dictionary(settings.dictionary);
  std::optional<std::string_view> language;
  if (transcript->language) language = *transcript->language;
  out.text = dictionary::shape_text(transcript->text, dictionary, settings.general.smart_formatting, language).text;
  out.language = transcript->language;
  out.provider = transcript->provider;
  return out;
}

}  // namespace vorbellix::pipeline::shape
