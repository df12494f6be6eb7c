#pragma once
// What the echo module (src/audio/echo, built as libvorbellix-echo.so) and the code that opens it
// (aec.cpp) agree on: the file's name and its one entry point. The module holds the calls into
// webrtc-audio-processing, a C++ library, and is opened the first time a meeting records with echo
// cancellation, so an idle application does not load it.
#include <cstdint>

#include "audio/aec.hpp"

#define VX_ECHO_MODULE_EXPORT __attribute__((visibility("default")))

namespace vorbellix::audio {

inline constexpr const char* kEchoModuleFile = "libvorbellix-echo.so";
inline constexpr const char* kEchoModuleEntry = "vorbellix_echo_processor_new";

}  // namespace vorbellix::audio

// A new processor for these rates (both mono, neither 0), or null when the library will not build
// one; the caller owns it. The module stays loaded for the life of the process.
extern "C" VX_ECHO_MODULE_EXPORT vorbellix::audio::EchoProcessor* vorbellix_echo_processor_new(std::uint32_t capture_rate,
                                                                                               std::uint32_t render_rate);
