/*
 * Loads the echo module at most once per process and builds echo processors through its entry
 * point. The first call with usable rates does the loading, and later calls reuse its outcome,
 * whether success or failure.
 */
#include "audio/aec.hpp"

#include <expected>
#include <string>

#include "core/log.hpp"
#include "core/own_module.hpp"
#include "audio/internal/echo_module.hpp"

namespace vorbellix::audio {

namespace {

constexpr std::string_view kEchoLogTarget = "vorbellix_lib::audio::aec";

using EchoEntry = decltype(&vorbellix_echo_processor_new);

std::vector<std::filesystem::path> echo_module_places() {
#ifdef VX_ECHO_MODULE_PATH
  return core::own_module::places(kEchoModuleFile, VX_ECHO_MODULE_PATH);
#else
  return core::own_module::places(kEchoModuleFile, nullptr);
#endif
}

}  // namespace

std::expected<void*, std::string> open_echo_module(const std::vector<std::filesystem::path>& candidates) {
  static constexpr core::own_module::Module kModule{"echo cancellation", kEchoModuleFile, kEchoModuleEntry,
                                                    "webrtc-audio-processing (libwebrtc-audio-processing1)"};
  return core::own_module::open(kModule, candidates);
}

std::unique_ptr<EchoProcessor> make_echo_processor(std::uint32_t capture_rate, std::uint32_t render_rate) {
  // Tested before the static below, so a zero rate neither loads the module nor logs a warning.
  if (capture_rate == 0 || render_rate == 0) return nullptr;
  // Opened once; the module and its library stay loaded, since the processors' code is in them.
  static const std::expected<void*, std::string> entry = [] {
    auto opened = open_echo_module(echo_module_places());
    if (!opened) core::log::warn(kEchoLogTarget, "echo cancellation is unavailable: {}", opened.error());
    return opened;
  }();
  if (!entry) return nullptr;
  // The untyped entry is cast to the type of the declared function, so that declaration and the
  // module's own must agree. The caller owns the processor.
  return std::unique_ptr<EchoProcessor>(reinterpret_cast<EchoEntry>(*entry)(capture_rate, render_rate));
}

}  // namespace vorbellix::audio
