// The capture callback's cost and its promises (no allocation, no lock), and the throughput of the
// 16 kHz resampler and of voice detection as multiples of real time.
//
// A counting operator new and an interposed pthread_mutex_lock count what happens while the
// callback runs; a callback that allocates or locks fails the benchmark.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <random>

#include "audio/capture_stream.hpp"
#include "audio/resample.hpp"
#include "platform/headless/audio_input.hpp"
#include "stt/voice.hpp"
#include "../support/counting_allocator.hpp"

namespace {

using bench_support::g_allocations;
using bench_support::g_counting;
std::atomic<std::uint64_t> g_locks{0};

}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
  using Lock = int (*)(pthread_mutex_t*);
  static Lock real = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  if (g_counting.load(std::memory_order_relaxed)) g_locks.fetch_add(1, std::memory_order_relaxed);
  return real(m);
}

namespace {

using namespace vorbellix;

std::vector<float> tone(std::uint32_t rate, double seconds, int channels = 1) {
  std::vector<float> out(static_cast<std::size_t>(rate * seconds) * channels);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * static_cast<double>(i / channels) / rate));
  }
  return out;
}

// One 10 ms stereo buffer at 48 kHz, as a device delivers it, through the ring writer, with the
// consumer draining between buffers.
void BM_CaptureCallback(benchmark::State& state) {
  auto input = std::make_shared<platform::headless::ScriptedAudioInput>();
  platform::headless::ScriptedDevice d;
  d.device = platform::AudioDevice{1, true, std::string("m"), std::string("Mic"), platform::fourcc("bltn")};
  d.config = platform::StreamConfig{std::nullopt, 48000, 2, platform::SampleFormat::F32};
  input->set_devices({d});
  input->set_default(1);
  auto stream = audio::open_input_device(input, std::nullopt);
  if (!stream) {
    state.SkipWithError("the scripted stream did not open");
    return;
  }
  auto* device = input->latest_stream(1);
  const auto buffer = tone(48000, 0.01, 2);
  const auto bytes = std::as_bytes(std::span(buffer));
  std::vector<float> drained;
  drained.reserve(48000 * 4);
  std::uint64_t allocations = 0, locks = 0;
  for (auto _ : state) {
    g_allocations = 0;
    g_locks = 0;
    g_counting = true;
    device->deliver_bytes(bytes);
    g_counting = false;
    allocations += g_allocations;
    locks += g_locks;
    state.PauseTiming();
    drained.clear();
    audio::read_ring_buffer(**stream, drained);
    state.ResumeTiming();
  }
  state.counters["allocations"] = static_cast<double>(allocations);
  state.counters["locks"] = static_cast<double>(locks);
  state.SetItemsProcessed(state.iterations() * 480);
  if (allocations != 0) state.SkipWithError("the capture callback allocated");
  if (locks != 0) state.SkipWithError("the capture callback took a lock");
}
BENCHMARK(BM_CaptureCallback);

// Whole recordings (10 s) and the capture thread's 10 ms steps, at the common device rates.
void BM_Resample(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const double seconds = static_cast<double>(state.range(1)) / 1000.0;
  const auto input = tone(rate, seconds);
  for (auto _ : state) {
    auto out = audio::resample_to_16k(input, rate);
    benchmark::DoNotOptimize(out);
  }
  state.counters["x_realtime"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resample)->Args({48000, 10000})->Args({44100, 10000})->Args({48000, 10})->Args({44100, 10});

// Silero over 10 s of 16 kHz audio: a noisy tone with pauses.
void BM_VoiceDetection(benchmark::State& state) {
  std::vector<float> audio = tone(16000, 10);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = (i / 16000) % 3 == 2 ? noise(rng) : audio[i] + noise(rng);
  stt::VoiceModelSlot voice;
  for (auto _ : state) {
    auto kept = stt::speech_only_samples(audio, 0.5f, voice);
    benchmark::DoNotOptimize(kept);
  }
  state.counters["x_realtime"] = benchmark::Counter(10.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VoiceDetection)->Unit(benchmark::kMillisecond);

}  // namespace
