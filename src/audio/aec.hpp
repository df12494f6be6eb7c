#pragma once
// An echo-cancelling audio processor: a capture stream (the microphone) and a render stream (what the
// loudspeakers play, the echo's reference), each mono at its own rate and handed over in 10 ms frames
// of rate / 100 samples. The render frame goes in first; the capture frame then comes back with the
// reference's echo taken out.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorbellix::audio {

class EchoProcessor {
 public:
  virtual ~EchoProcessor() = default;
  // False when the processor rejects the frame.
  virtual bool render(std::span<const float> frame) = 0;
  // Cleans `frame` in place; false (frame unchanged) when the processor rejects it.
  virtual bool capture(std::span<float> frame) = 0;
  // The current estimate of the echo's delay, when there is one.
  virtual std::optional<int> delay_ms() = 0;
  // The current echo return loss enhancement in dB, when there is one.
  virtual std::optional<int> enhancement_db() = 0;
};

// A processor for these rates (both mono); null when it cannot be built. Its code is in the echo
// module (libvorbellix-echo.so, beside the program), opened by the first call: the echo
// canceller's library is loaded only then. A module that cannot be opened is logged once, and
// every call then answers null.
std::unique_ptr<EchoProcessor> make_echo_processor(std::uint32_t capture_rate, std::uint32_t render_rate);

// The echo module's entry point, from the first of `candidates` that exists; each failure names the
// file (core/own_module.hpp).
[[nodiscard]] std::expected<void*, std::string> open_echo_module(const std::vector<std::filesystem::path>& candidates);

}  // namespace vorbellix::audio
