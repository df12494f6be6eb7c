#include "cli/transcribe.hpp"

#include <sndfile.h>

#include <chrono>
#include <ostream>

#include "launcher/usage.hpp"
#include "core/json.hpp"
#include "models/registry.hpp"
#include "pipeline/shape.hpp"
#include "settings/store.hpp"
#include "stt/local/release.hpp"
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

core::Result<DecodedWav> decode_wav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return core::fail(sf_strerror(nullptr));
  const int sub = info.format & SF_FORMAT_SUBMASK;
  const bool is_float = sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
  const int channels = info.channels > 0 ? info.channels : 1;
  DecodedWav out;
  out.sample_rate = static_cast<std::uint32_t>(info.samplerate);
  std::vector<float> interleaved;
  constexpr sf_count_t kFrames = 4096;
  if (is_float) {
    std::vector<float> buf(static_cast<std::size_t>(kFrames * channels));
    for (;;) {
      sf_count_t n = sf_readf_float(f, buf.data(), kFrames);
      if (n <= 0) break;
      interleaved.insert(interleaved.end(), buf.begin(), buf.begin() + n * channels);
    }
  } else {
    // Integer samples come left-aligned in 32 bits, so one scale serves every bit depth:
    // v / 2^31 equals the raw sample / 2^(bits-1).
    std::vector<int> buf(static_cast<std::size_t>(kFrames * channels));
    for (;;) {
      sf_count_t n = sf_readf_int(f, buf.data(), kFrames);
      if (n <= 0) break;
      for (sf_count_t i = 0; i < n * channels; ++i)
        interleaved.push_back(static_cast<float>(static_cast<double>(buf[i]) / 2147483648.0));
    }
  }
  sf_close(f);
  if (channels == 1) {
    out.samples = std::move(interleaved);
  } else {
    const std::size_t frames = interleaved.size() / channels;
    out.samples.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
      float sum = 0;
      for (int c = 0; c < channels; ++c) sum += interleaved[i * channels + c];
      out.samples[i] = sum / static_cast<float>(channels);
    }
  }
  return out;
}

int transcribe_file(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool json = false;
  for (const auto& a : args) json = json || a == "--json";
  std::optional<std::string> file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--file") {
      if (i + 1 < args.size()) file = args[i + 1];
      break;
    }
  }
  if (!file) {
    for (const auto& a : args) {
      if (a.empty() || a[0] != '-') {
        file = a;
        break;
      }
    }
  }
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
  auto engine = stt::provider_registry(settings.stt.active_provider, settings);
  if (!engine) {
    report_error(json, "the configured speech provider is not available", out, err);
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

  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<stt::SttEngine> shared_engine = std::move(engine);
  pipeline::shape::ShapeRequest request;
  request.samples = std::move(wav->samples);
  request.sample_rate = wav->sample_rate;
  request.route = shared_engine;
  auto shaped = pipeline::shape::transcribe_and_shape(std::move(request), settings);
  stt::local::release_model(*model);
  shared_engine.reset();
  if (!shaped) {
    report_error(json, shaped.error().message(), out, err);
    return 1;
  }
  if (json) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    core::json::Json doc = {
        {"language", shaped->language ? core::json::Json(*shaped->language) : core::json::Json(nullptr)},
        {"model", model->id},
        {"ms", static_cast<std::uint64_t>(ms.count())},
        {"text", shaped->text},
    };
    out << core::json::compact(doc) << '\n';
  } else {
    out << shaped->text << '\n';
  }
  out.flush();
  return 0;
}

}  // namespace vorbellix::cli
