// Parakeet and the Silero voice detector through our code against the same loops written directly on ONNX
// Runtime's C API, in one run, on the same graphs and the same audio; both sides' outputs must be identical.
//
// Parakeet: the generated random graphs (tests/fixtures/make_onnx_models.py, folder "parakeet") on espeak-ng
// speech repeated to the benchmark's length in seconds. Both sides do the same work: 0.25 s of leading zeros,
// the feature graph, the encoder, then the greedy decoder-joint loop (at most ten tokens a frame, the states
// replaced after a token), and the text from the emitted ids. The sessions are opened as ours are: the
// runtime's own thread counts, optimisation level 3, the parallel execution mode, the CPU provider. The C-API
// loop makes its decoder inputs once and writes the frame and the token into them; it hands the feature
// graph's outputs to the encoder as they are, and the decoder's new states back to it as its next inputs.
// "engine" is ParakeetEngine::transcribe (the inference thread included), "recognizer" the loaded model's
// recognize on the calling thread.
//
// Silero: the voice detector's model that the third-party build ships, with our detector's session options
// (one thread each, the runtime's default optimisation, sequential); 512-sample windows, each seen with the
// 64 samples before it, the state carried over. Every window's probability must be the same on both sides.
//
// Each iteration runs our side and the C-API side once, alternately first; the counters are the medians of
// each side's time and of the per-iteration ratio ("ratio", ours / C API; goals 1.10 and 1.15), then the
// allocations of one run of each side ("ours_allocs", "capi_allocs", the runtime's own included). Parakeet's
// sessions each start two pools of spinning threads (the parallel mode, the runtime's own thread counts):
// its times scatter far more than the detector's under load, and want a quiet machine, unpinned.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/counting_allocator.hpp"
#include "core/fs.hpp"
#include "fixtures/generated.hpp"
#include "stt/internal/local/parakeet.hpp"
#include "stt/internal/local/silero_vad.hpp"
#include "text/white_space.hpp"

#ifdef VX_HAVE_LOCAL_INFERENCE
#include <onnxruntime_c_api.h>
// The instruction counts need valgrind's client requests; without its headers that benchmark is left out.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define VX_HAVE_CALLGRIND 1
#endif
#endif

namespace {

namespace fs = std::filesystem;
namespace fx = vorbellix::tests::fixtures;
namespace pk = vorbellix::stt::local::parakeet;
namespace sv = vorbellix::stt::local::silero_vad;

#ifdef VX_HAVE_LOCAL_INFERENCE

// ---- the C-API side ------------------------------------------------------------------------------------

const OrtApi* ort() {
  static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  return api;
}

// Throws the runtime's message; the benchmark turns it into a skip.
void ort_check(OrtStatus* status) {
  if (status == nullptr) return;
  std::string text = ort()->GetErrorMessage(status);
  ort()->ReleaseStatus(status);
  throw std::runtime_error(text);
}

OrtEnv* ort_env() {
  static OrtEnv* env = [] {
    OrtEnv* e = nullptr;
    ort_check(ort()->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "bench", &e));
    return e;
  }();
  return env;
}

struct CapiValue {
  OrtValue* ptr = nullptr;
  CapiValue() = default;
  explicit CapiValue(OrtValue* p) : ptr(p) {}
  CapiValue(const CapiValue&) = delete;
  CapiValue& operator=(const CapiValue&) = delete;
  CapiValue(CapiValue&& o) noexcept : ptr(std::exchange(o.ptr, nullptr)) {}
  CapiValue& operator=(CapiValue&& o) noexcept {
    std::swap(ptr, o.ptr);
    return *this;
  }
  ~CapiValue() {
    if (ptr != nullptr) ort()->ReleaseValue(ptr);
  }
};

struct CapiSession {
  OrtSession* ptr = nullptr;
  CapiSession(const fs::path& path, int intra, int inter, std::optional<int> level, bool parallel) {
    OrtSessionOptions* opts = nullptr;
    ort_check(ort()->CreateSessionOptions(&opts));
    std::unique_ptr<OrtSessionOptions, void (*)(OrtSessionOptions*)> owned(opts, ort()->ReleaseSessionOptions);
    ort_check(ort()->SetIntraOpNumThreads(opts, intra));
    ort_check(ort()->SetInterOpNumThreads(opts, inter));
    if (level) ort_check(ort()->SetSessionGraphOptimizationLevel(opts, static_cast<GraphOptimizationLevel>(*level)));
    if (parallel) ort_check(ort()->SetSessionExecutionMode(opts, ORT_PARALLEL));
    ort_check(ort()->CreateSession(ort_env(), path.c_str(), opts, &ptr));
  }
  CapiSession(const CapiSession&) = delete;
  CapiSession& operator=(const CapiSession&) = delete;
  ~CapiSession() { ort()->ReleaseSession(ptr); }
};

const OrtMemoryInfo* cpu_memory() {
  static OrtMemoryInfo* info = [] {
    OrtMemoryInfo* m = nullptr;
    ort_check(ort()->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &m));
    return m;
  }();
  return info;
}

template <class T>
CapiValue wrap(T* data, std::size_t count, std::initializer_list<std::int64_t> shape, ONNXTensorElementDataType type) {
  CapiValue v;
  const std::vector<std::int64_t> dims(shape);
  ort_check(ort()->CreateTensorWithDataAsOrtValue(cpu_memory(), data, count * sizeof(T), dims.data(), dims.size(), type,
                                              &v.ptr));
  return v;
}

template <class T>
T* data_of(const CapiValue& v) {
  void* raw = nullptr;
  ort_check(ort()->GetTensorMutableData(v.ptr, &raw));
  return static_cast<T*>(raw);
}

std::vector<std::int64_t> shape_of(const CapiValue& v) {
  OrtTensorTypeAndShapeInfo* info = nullptr;
  ort_check(ort()->GetTensorTypeAndShape(v.ptr, &info));
  std::size_t n = 0;
  ort_check(ort()->GetDimensionsCount(info, &n));
  std::vector<std::int64_t> dims(n);
  ort_check(ort()->GetDimensions(info, dims.data(), n));
  ort()->ReleaseTensorTypeAndShapeInfo(info);
  return dims;
}

class CapiParakeet {
 public:
  // The engine's own session settings (every core within a node, no inter-op pool, parallel mode, all
  // graph optimizations), so the ratio measures the engine's work around the runs and not two settings.
  // `intra` is the threads within a node on both sides (0: the runtime's own count, as the engine opens them).
  CapiParakeet(const fs::path& folder, int intra)
      : features_(folder / "nemo128.onnx", intra, 1, 3, true),
        encoder_(folder / "encoder-model.int8.onnx", intra, 1, 3, true),
        decoder_(folder / "decoder_joint-model.int8.onnx", intra, 1, 3, true) {
    auto text = vorbellix::core::fs::read_file(folder / "vocab.txt");
    if (!text) throw std::runtime_error("no vocab.txt");
    vocab_ = pk::parse_vocabulary(*text);
    // Both decoder states are [2, 1, 32] in the generated graphs.
    state_1_.assign(2 * 32, 0.0f);
    state_2_.assign(2 * 32, 0.0f);
  }

  std::string transcribe(std::span<const float> samples) {
    std::vector<float> wave(pk::kLeadingZeros, 0.0f);
    wave.insert(wave.end(), samples.begin(), samples.end());
    std::int64_t wave_len = static_cast<std::int64_t>(wave.size());
    const CapiValue wave_in[] = {wrap(wave.data(), wave.size(), {1, wave_len}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT),
                                 wrap(&wave_len, 1, {1}, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64)};
    static const char* const kWaveNames[] = {"waveforms", "waveforms_lens"};
    static const char* const kFeatureNames[] = {"features", "features_lens"};
    CapiValue features[2];
    {
      const OrtValue* in[] = {wave_in[0].ptr, wave_in[1].ptr};
      OrtValue* out[] = {nullptr, nullptr};
      ort_check(ort()->Run(features_.ptr, nullptr, kWaveNames, in, 2, kFeatureNames, 2, out));
      features[0] = CapiValue(out[0]);
      features[1] = CapiValue(out[1]);
    }
    static const char* const kEncoderIn[] = {"audio_signal", "length"};
    static const char* const kEncoderOut[] = {"outputs", "encoded_lengths"};
    CapiValue encoded[2];
    {
      const OrtValue* in[] = {features[0].ptr, features[1].ptr};
      OrtValue* out[] = {nullptr, nullptr};
      ort_check(ort()->Run(encoder_.ptr, nullptr, kEncoderIn, in, 2, kEncoderOut, 2, out));
      encoded[0] = CapiValue(out[0]);
      encoded[1] = CapiValue(out[1]);
    }
    const std::vector<std::int64_t> dims = shape_of(encoded[0]);
    const auto depth = static_cast<std::size_t>(dims[1]);
    const auto total = static_cast<std::size_t>(dims[2]);
    const auto length = static_cast<std::size_t>(
        std::clamp<std::int64_t>(data_of<std::int64_t>(encoded[1])[0], 0, static_cast<std::int64_t>(total)));
    const float* frames = data_of<float>(encoded[0]);

    std::vector<float> frame(depth);
    std::int32_t target = static_cast<std::int32_t>(*vocab_.blank);
    std::int32_t target_length = 1;
    std::fill(state_1_.begin(), state_1_.end(), 0.0f);
    std::fill(state_2_.begin(), state_2_.end(), 0.0f);
    CapiValue inputs[5] = {
        wrap(frame.data(), depth, {1, static_cast<std::int64_t>(depth), 1}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT),
        wrap(&target, 1, {1, 1}, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32),
        wrap(&target_length, 1, {1}, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32),
        wrap(state_1_.data(), state_1_.size(), {2, 1, 32}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT),
        wrap(state_2_.data(), state_2_.size(), {2, 1, 32}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)};
    static const char* const kDecoderIn[] = {"encoder_outputs", "targets", "target_length", "input_states_1",
                                             "input_states_2"};
    static const char* const kDecoderOut[] = {"outputs", "output_states_1", "output_states_2"};
    const std::size_t vocab_size = vocab_.tokens.size();
    const auto blank = static_cast<std::int32_t>(*vocab_.blank);
    std::vector<std::int64_t> emitted;
    int on_frame = 0;
    std::size_t frame_of = total;
    for (std::size_t t = 0; t < length;) {
      if (frame_of != t) {
        for (std::size_t d = 0; d < depth; ++d) frame[d] = frames[d * total + t];
        frame_of = t;
      }
      const OrtValue* in[] = {inputs[0].ptr, inputs[1].ptr, inputs[2].ptr, inputs[3].ptr, inputs[4].ptr};
      OrtValue* out_raw[] = {nullptr, nullptr, nullptr};
      ort_check(ort()->Run(decoder_.ptr, nullptr, kDecoderIn, in, 5, kDecoderOut, 3, out_raw));
      CapiValue out[] = {CapiValue(out_raw[0]), CapiValue(out_raw[1]), CapiValue(out_raw[2])};
      const float* logits = data_of<float>(out[0]);
      std::size_t best = 0;
      for (std::size_t i = 1; i < vocab_size; ++i) {
        if (logits[i] >= logits[best]) best = i;
      }
      if (static_cast<std::int32_t>(best) == blank) {
        ++t;
        on_frame = 0;
        continue;
      }
      emitted.push_back(static_cast<std::int64_t>(best));
      target = static_cast<std::int32_t>(best);
      inputs[3] = std::move(out[1]);
      inputs[4] = std::move(out[2]);
      if (++on_frame == pk::kMaxTokensPerFrame) {
        ++t;
        on_frame = 0;
      }
    }
    last_tokens_ = emitted.size();
    return pk::tokens_to_text(vocab_, emitted);
  }

  std::size_t last_tokens() const { return last_tokens_; }

 private:
  CapiSession features_;
  CapiSession encoder_;
  CapiSession decoder_;
  pk::Vocabulary vocab_;
  std::vector<float> state_1_;
  std::vector<float> state_2_;
  std::size_t last_tokens_ = 0;
};

class CapiSilero {
 public:
  explicit CapiSilero(const fs::path& path) : session_(path, 1, 1, std::nullopt, false) {}

  // Every window's probability, the stream starting from a zero state and context.
  std::vector<float> run(std::span<const float> samples) {
    std::vector<float> input(sv::kContextSamples + sv::kWindowSamples, 0.0f);
    std::vector<float> state(sv::kStateSize, 0.0f);
    std::int64_t rate = sv::kSampleRate;
    const CapiValue in[] = {
        wrap(input.data(), input.size(), {1, static_cast<std::int64_t>(input.size())},
             ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT),
        wrap(state.data(), state.size(), {2, 1, 128}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT),
        [&] {
          CapiValue v;
          ort_check(ort()->CreateTensorWithDataAsOrtValue(cpu_memory(), &rate, sizeof rate, nullptr, 0,
                                                      ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &v.ptr));
          return v;
        }()};
    const OrtValue* in_ptrs[] = {in[0].ptr, in[1].ptr, in[2].ptr};
    static const char* const kIn[] = {"input", "state", "sr"};
    static const char* const kOut[] = {"output", "stateN"};
    std::vector<float> probabilities;
    probabilities.reserve(samples.size() / sv::kWindowSamples);
    for (std::size_t at = 0; at + sv::kWindowSamples <= samples.size(); at += sv::kWindowSamples) {
      // The last 64 samples of the previous window, then this one.
      std::copy(input.end() - sv::kContextSamples, input.end(), input.begin());
      std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), sv::kWindowSamples,
                  input.begin() + sv::kContextSamples);
      OrtValue* out_raw[] = {nullptr, nullptr};
      ort_check(ort()->Run(session_.ptr, nullptr, kIn, in_ptrs, 3, kOut, 2, out_raw));
      const CapiValue out[] = {CapiValue(out_raw[0]), CapiValue(out_raw[1])};
      std::memcpy(state.data(), data_of<float>(out[1]), state.size() * sizeof(float));
      probabilities.push_back(std::clamp(data_of<float>(out[0])[0], 0.0f, 1.0f));
    }
    return probabilities;
  }

 private:
  CapiSession session_;
};

// ---- shared ---------------------------------------------------------------------------------------------

// espeak-ng speech repeated to `seconds` of 16 kHz audio.
std::vector<float> speech_of(std::size_t seconds) {
  auto path = fx::speech_f32("bench-parakeet-speech",
                             "The quick brown fox jumps over the lazy dog, and then the cat sat on the mat.");
  if (!path) throw std::runtime_error(path.error().text);
  const std::vector<float> once = fx::read_f32(*path);
  if (once.empty()) throw std::runtime_error("espeak-ng gave no samples");
  std::vector<float> out;
  out.reserve(seconds * 16000);
  while (out.size() < seconds * 16000) {
    const std::size_t take = std::min(once.size(), seconds * 16000 - out.size());
    out.insert(out.end(), once.begin(), once.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return out;
}

fs::path parakeet_graphs() {
  auto dir = fx::onnx_models();
  if (!dir) throw std::runtime_error(dir.error().text);
  return *dir / "parakeet";
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0.0 : (n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0);
}

double micros_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// Runs both sides alternately first, one pair per iteration, and reports the medians.
void side_by_side(benchmark::State& state, const std::function<void()>& ours, const std::function<void()>& capi) {
  std::vector<double> ours_us;
  std::vector<double> capi_us;
  std::vector<double> ratios;
  bool ours_first = true;
  for (auto _ : state) {
    double a = 0;
    double b = 0;
    // A pause, untimed, lets the side that ran last put its spinning threads to sleep.
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    if (ours_first) {
      a = micros_of(ours);
      settle();
      b = micros_of(capi);
    } else {
      b = micros_of(capi);
      settle();
      a = micros_of(ours);
    }
    settle();
    ours_first = !ours_first;
    ours_us.push_back(a);
    capi_us.push_back(b);
    ratios.push_back(a / b);
  }
  state.counters["ours_us"] = median_of(ours_us);
  state.counters["capi_us"] = median_of(capi_us);
  state.counters["ratio"] = median_of(ratios);
  // Allocations of one run of each side (the runtime's own included), a figure the machine's load
  // does not move.
  const auto count = [](const std::function<void()>& work) {
    bench_support::g_allocations = 0;
    bench_support::g_counting = true;
    work();
    bench_support::g_counting = false;
    return static_cast<double>(bench_support::g_allocations.load());
  };
  state.counters["ours_allocs"] = count(ours);
  state.counters["capi_allocs"] = count(capi);
}

// ---- Parakeet -------------------------------------------------------------------------------------------

// Both sides of one Parakeet comparison, warm: each has transcribed the clip once and the texts agree.
// `intra` is the threads within a node on both sides (0: the runtime's own count, the engine's setting;
// 1: every node on the thread that runs the graph, so the work is single-threaded and its instructions
// can be counted).
struct ParakeetSides {
  std::vector<float> samples;
  vorbellix::stt::AudioClip clip;
  std::optional<CapiParakeet> capi;
  std::optional<vorbellix::stt::local::ParakeetEngine> engine;
  std::shared_ptr<pk::Recognizer> recognizer;
  std::string ours_text;
  std::string capi_text;

  ParakeetSides(std::size_t seconds, int intra, bool capi_first, bool with_engine, bool with_recognizer) {
    const fs::path folder = parakeet_graphs();
    samples = speech_of(seconds);
    clip.samples = samples;
    clip.duration_ms = static_cast<std::uint32_t>(samples.size() / 16);
    if (capi_first) capi.emplace(folder, intra);
    if (with_engine) {
      engine.emplace(folder, [intra](const fs::path& f, const std::vector<std::string>& providers) {
        return pk::load_onnx_recognizer_on_threads(f, providers, intra);
      });
    }
    if (with_recognizer) {
      auto loaded = pk::load_onnx_recognizer_on_threads(folder, pk::execution_providers(std::nullopt), intra);
      if (!loaded) throw std::runtime_error(loaded.error().text);
      recognizer = *loaded;
    }
    // The engine opens its sessions on its first transcription; both sides are warm and agree before timing.
    if (with_engine) run_engine();
    if (with_recognizer) run_recognizer();
    if (!capi) capi.emplace(folder, intra);
    run_capi();
    agree();
  }

  // A copy of the clip each call, as the benchmark keeps its own; the application hands its clip over.
  void run_engine() { run_engine_on(clip); }
  void run_engine_on(vorbellix::stt::AudioClip handed) {
    auto t = engine->transcribe(std::move(handed), {});
    if (!t) throw std::runtime_error(t.error().message());
    ours_text = std::move(t->text);
  }
  void run_recognizer() {
    std::vector<float> input(pk::kLeadingZeros, 0.0f);
    input.insert(input.end(), samples.begin(), samples.end());
    auto r = recognizer->recognize(std::move(input));
    if (!r || r->empty()) throw std::runtime_error(r ? "no result" : r.error().text);
    ours_text = std::move(r->front());
  }
  void run_capi() { capi_text = std::string(vorbellix::text::trim(capi->transcribe(samples))); }
  void agree() const {
    if (ours_text != capi_text) throw std::runtime_error("texts differ: \"" + ours_text + "\" / \"" + capi_text + "\"");
  }
};

// The session opened first runs measurably slower here (about 5 % on the voice detector, whichever side
// owns it), so each benchmark runs in both orders: the second argument is 0 when our sessions are opened
// first, 1 when the C API's are. Judge the mean of the two ratios. The third is the threads within a node
// on both sides (0: the runtime's own count, as the engine runs; 1: one thread each).
void BM_ParakeetVsCApi(benchmark::State& state, bool engine_path) {
  try {
    ParakeetSides sides(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(2)),
                        state.range(1) != 0, engine_path, !engine_path);
    side_by_side(
        state, [&] { engine_path ? sides.run_engine() : sides.run_recognizer(); }, [&] { sides.run_capi(); });
    sides.agree();
    state.counters["tokens"] = static_cast<double>(sides.capi->last_tokens());
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK_CAPTURE(BM_ParakeetVsCApi, engine, true)
    ->ArgsProduct({{5, 30}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(4.0)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ParakeetVsCApi, recognizer, false)
    ->ArgsProduct({{5, 30}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(4.0)
    ->UseRealTime();

// Instructions per call, one thread within a node on both sides, for bench/stt/parakeet-instructions
// (registered only under callgrind, which that script starts with instrumentation off): the engine, the
// recognizer and the C-API loop each transcribe the clip kCountedCalls times after their warm call, with
// instrumentation on, and each side's calls end in a dump of their own named "<side>-<seconds>"; the
// inference thread's instructions are in the engine's dump, as callgrind sums every thread.
#ifdef VX_HAVE_CALLGRIND
constexpr int kCountedCalls = 3;

void BM_ParakeetInstructions(benchmark::State& state) {
  const auto seconds = static_cast<std::size_t>(state.range(0));
  try {
    ParakeetSides sides(seconds, 1, false, true, true);
    for (auto _ : state) {
      const auto counted = [&](const char* side, const std::function<void(int)>& call) {
        const std::string label = std::string(side) + "-" + std::to_string(seconds);
        CALLGRIND_START_INSTRUMENTATION;
        CALLGRIND_ZERO_STATS;
        for (int i = 0; i < kCountedCalls; ++i) call(i);
        CALLGRIND_DUMP_STATS_AT(label.c_str());
        CALLGRIND_STOP_INSTRUMENTATION;
        sides.agree();
      };
      // The engine is handed clips of its own, as the application hands its recordings over, made before
      // counting: the benchmark's copy of its clip is not the engine's work.
      std::vector<vorbellix::stt::AudioClip> clips(kCountedCalls, sides.clip);
      counted("capi", [&](int) { sides.run_capi(); });
      counted("engine", [&](int i) { sides.run_engine_on(std::move(clips[static_cast<std::size_t>(i)])); });
      counted("recognizer", [&](int) { sides.run_recognizer(); });
    }
    state.counters["calls"] = kCountedCalls;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
[[maybe_unused]] const bool kInstructionsRegistered = [] {
  if (RUNNING_ON_VALGRIND) {
    benchmark::RegisterBenchmark("BM_ParakeetInstructions", BM_ParakeetInstructions)
        ->Arg(5)
        ->Arg(30)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();
#endif

// ---- Silero VAD -----------------------------------------------------------------------------------------

void BM_SileroVadVsCApi(benchmark::State& state) {
  try {
    const fs::path model_path = fx::deps_data() / "vad-web" / "dist" / "silero_vad_v5.onnx";
    const std::vector<float> samples = speech_of(static_cast<std::size_t>(state.range(0)));
    std::optional<CapiSilero> capi;
    if (state.range(1) != 0) capi.emplace(model_path);
    auto model = sv::SileroModel::load(model_path);
    if (!model) throw std::runtime_error(model.error().text);
    if (!capi) capi.emplace(model_path);
    std::vector<float> ours_p;
    std::vector<float> capi_p;
    const auto run_ours = [&] {
      sv::SileroVad vad(*model);
      ours_p.clear();
      for (std::size_t at = 0; at + sv::kWindowSamples <= samples.size(); at += sv::kWindowSamples) {
        auto p = vad.feed(std::span<const float>(samples).subspan(at, sv::kWindowSamples));
        if (!p) throw std::runtime_error(p.error().text);
        ours_p.push_back(*p);
      }
    };
    const auto run_capi = [&] { capi_p = capi->run(samples); };
    run_ours();
    run_capi();
    if (ours_p != capi_p) throw std::runtime_error("the probabilities differ");
    side_by_side(state, run_ours, run_capi);
    if (ours_p != capi_p) throw std::runtime_error("the probabilities differ after the runs");
    state.counters["windows"] = static_cast<double>(ours_p.size());
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_SileroVadVsCApi)->ArgsProduct({{10}, {0, 1}})->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

#endif

}  // namespace
