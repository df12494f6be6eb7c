/*
 * Runs one sound file through the configured speech engine and prints the shaped text with an exit
 * code. The command settles its arguments, the model and the engine before it decodes the file, so
 * a missing setup is reported without reading any audio. Decoding yields mono samples, which are
 * moved into a shaping request together with the engine. The model is released before the result
 * is looked at, so success and failure leave the cache alike.
 */
#include "cli/transcribe.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ostream>

#include "audio/sound_files.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "launcher/entry.hpp"
#include "launcher/usage.hpp"
#include "models/languages.hpp"
#include "models/registry.hpp"
#include "pipeline/shape.hpp"
#include "settings/store.hpp"
#include "stt/local/release.hpp"
#include "stt/model_plan.hpp"
#include "stt/registry.hpp"

namespace vorbellix::cli {

void report_error(bool json, const std::string& message, std::ostream& out, std::ostream& err) {
  if (json) {
    out << core::json::compact(core::json::Json{{"error", message}}) << '\n';
    out.flush();
  } else {
    err << "vorbellix: " << message << '\n';
    err.flush();
  }
}

namespace {

// Mixes one block of interleaved frames down to mono onto `out`.
template <class T>
void mix_into(std::vector<float>& out, const T* block, sf_count_t frames, int channels, double scale) {
  // The sum is kept in double and divided by the channel count, so full-scale channels cannot push
  // the mean beyond full scale. A 16-bit stereo frame of 16384 and 0 arrives as 1073741824 and 0,
  // scales to 0.5 and 0, and gives 0.25.
  for (sf_count_t i = 0; i < frames; ++i) {
    double sum = 0;
    for (int c = 0; c < channels; ++c) sum += static_cast<double>(block[i * channels + c]) * scale;
    out.push_back(static_cast<float>(sum / channels));
  }
}

std::string too_long_text() {
  return fmt::format("the recording is longer than {} seconds, the longest the speech engines accept", kMaxWavSeconds);
}

}  // namespace

core::Result<DecodedWav> decode_wav(const std::string& path) {
  const auto sound_files = audio::sndfile::library();
  if (!sound_files) return core::fail(sound_files.error());
  const audio::sndfile::Library* sf = *sound_files;
  auto fd = core::fs::open_regular(path);
  if (!fd) return core::fail(fd.error().message());
  SF_INFO info{};
  // SF_FALSE leaves the descriptor with this function: sf_close will not close it. After a failed
  // open just the descriptor is closed; later exits must close both, which is what close_all is
  // for.
  SNDFILE* f = sf->sf_open_fd(*fd, SFM_READ, &info, SF_FALSE);
  if (!f) {
    ::close(*fd);
    // There is no handle to ask after a failed open, and a null one makes libsndfile give the
    // error of that open.
    return core::fail(sf->sf_strerror(nullptr));
  }
  auto close_all = [&] {
    sf->sf_close(f);
    ::close(*fd);
  };
  // The test for zero or less comes first, because a negative rate cast to unsigned would turn
  // into a huge one and later sizes rely on a positive rate.
  if (info.samplerate <= 0 || static_cast<std::uint32_t>(info.samplerate) > kMaxWavSampleRate) {
    close_all();
    return core::fail(fmt::format("a sample rate of {} Hz is outside 1 to {} Hz", info.samplerate, kMaxWavSampleRate));
  }
  // Checked before anything is read, and again while reading, since the header may understate.
  const sf_count_t max_frames = static_cast<sf_count_t>(kMaxWavSeconds) * info.samplerate;
  // At 48000 Hz the limit is 600 × 48000 = 28,800,000 frames; a recording of exactly that length
  // is accepted.
  if (info.frames > max_frames) {
    close_all();
    return core::fail(too_long_text());
  }
  const int sub = info.format & SF_FORMAT_SUBMASK;
  const bool is_float = sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
  const int channels = info.channels > 0 ? info.channels : 1;
  DecodedWav out;
  out.sample_rate = static_cast<std::uint32_t>(info.samplerate);
  // The header's frame count is a hint for the reservation, and a negative one counts as zero.
  out.samples.reserve(static_cast<std::size_t>(std::max<sf_count_t>(info.frames, 0)));
  constexpr sf_count_t kFrames = 4096;
  std::vector<float> floats;
  std::vector<int> ints;
  // Reads are counted in frames, so the buffer needs room for kFrames times the channel count. The
  // buffer of the other sample type stays empty.
  if (is_float) floats.resize(static_cast<std::size_t>(kFrames * channels));
  else ints.resize(static_cast<std::size_t>(kFrames * channels));
  for (;;) {
    // Integer samples come left-aligned in 32 bits, so one scale serves every bit depth:
    // v / 2^31 equals the raw sample / 2^(bits-1).
    const sf_count_t n = is_float ? sf->sf_readf_float(f, floats.data(), kFrames) : sf->sf_readf_int(f, ints.data(), kFrames);
    if (n <= 0) break;
    if (is_float) mix_into(out.samples, floats.data(), n, channels, 1.0);
    else mix_into(out.samples, ints.data(), n, channels, 1.0 / 2147483648.0);
    // One mono sample is stored per frame, so the size is the number of frames read. The check
    // follows each block, so at most one block of 4096 goes past the limit before the recording is
    // refused.
    if (static_cast<sf_count_t>(out.samples.size()) > max_frames) {
      close_all();
      return core::fail(too_long_text());
    }
  }
  close_all();
  return out;
}

namespace {

// The file named after --file, or else the first argument that is not an option.
std::optional<std::string> file_argument(const std::vector<std::string>& args) {
  // The value after --file wins even if a plain argument stands before it. If --file is the last
  // argument it names nothing, and the scan below still finds a plain one: "a.wav --file" gives
  // "a.wav".
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--file") {
      if (i + 1 < args.size()) return args[i + 1];
      break;
    }
  }
  for (const auto& a : args) {
    // An empty argument counts as a file name, while a lone "-" counts as an option.
    if (a.empty() || a[0] != '-') return a;
  }
  return std::nullopt;
}

std::string no_provider_text(const settings::Settings& settings) {
  std::string text = "the configured speech provider is not available";
  if (settings.stt.active_provider == "local.auto") {
    // The message names the first effective language, so front() relies on that list having at
    // least one entry.
    const auto languages = models::registry::effective_languages(settings.stt.languages, {}, std::nullopt);
    text += ": " + stt::no_local_engine_message(languages.front());
  }
  return text;
}

void print_transcript(bool json, const pipeline::shape::ShapedTranscript& shaped, std::string_view model_id,
                      std::chrono::milliseconds took, std::ostream& out) {
  if (json) {
    core::json::Json doc = {
        {"language", shaped.language ? core::json::Json(*shaped.language) : core::json::Json(nullptr)},
        {"model", model_id},
        {"ms", static_cast<std::uint64_t>(took.count())},
        {"text", shaped.text},
    };
    out << core::json::compact(doc) << '\n';
  } else {
    out << shaped.text << '\n';
  }
  out.flush();
}

}  // namespace

int transcribe_file(stt::SpeechEngines& speech, const std::vector<std::string>& args, std::ostream& out,
                    std::ostream& err) {
  bool json = false;
  // Found before anything can fail, so that the errors reported below take the requested form. The
  // usage text for a missing file is the exception and goes to err in both modes.
  for (const auto& a : args) json = json || a == "--json";
  const std::optional<std::string> file = file_argument(args);
  if (!file) {
    err << "vorbellix transcribe: no file given\n\n" << launcher::kUsage << '\n';
    err.flush();
    return 2;
  }

  const auto settings = settings::store::load_settings();
  const auto* model = models::registry::local_speech_model(settings.stt.active_model);
  if (!model) {
    report_error(json, "no speech model is downloaded", out, err);
    return 1;
  }
  auto engine = stt::provider_registry(speech, settings.stt.active_provider, settings);
  if (!engine) {
    report_error(json, no_provider_text(settings), out, err);
    return 1;
  }
  auto wav = decode_wav(*file);
  if (!wav) {
    report_error(json, "could not read " + *file + ": " + wav.error().message(), out, err);
    return 1;
  }
  if (wav->samples.empty()) {
    report_error(json, "that file has no audio in it", out, err);
    return 1;
  }

  // The clock starts after decoding, so the reported milliseconds leave out reading the file but
  // include the release of the model.
  const auto start = std::chrono::steady_clock::now();
  // Shared, because the request holds the engine as its route while this function keeps its own
  // reference until the model has been released.
  std::shared_ptr<stt::SttEngine> shared_engine = std::move(engine);
  pipeline::shape::ShapeRequest request;
  request.samples = std::move(wav->samples);
  request.sample_rate = wav->sample_rate;
  request.route = shared_engine;
  auto shaped = pipeline::shape::transcribe_and_shape(std::move(request), settings);
  stt::local::release_model(speech.local->cache, *model);
  shared_engine.reset();
  if (!shaped) {
    report_error(json, shaped.error().message(), out, err);
    return 1;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  print_transcript(json, *shaped, model->id, took, out);
  // The output can still fail after printing, so the final exit code comes from finish_output and
  // not straight from the 0 passed in.
  return launcher::entry::finish_output(out, err, 0);
}

}  // namespace vorbellix::cli
