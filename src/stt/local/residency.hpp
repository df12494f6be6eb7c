#pragma once
// The residency view of the local speech engines: which families hold a loaded engine, how long
// each has been idle and whether a transcription holds it, and the unloading of chosen families
// with their log lines. Nothing here waits for a busy engine.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "stt/local/engine_cache.hpp"

namespace vorbellix::stt::local {

// What the residency rules see of an engine's model session, without waiting for its lock. An
// engine that does not offer it counts as loaded and idle, and is unloaded through `unload_any`.
class SessionState {
 public:
  virtual ~SessionState() = default;
  // True while a transcription holds the session lock.
  virtual bool session_busy() const = 0;
  // True while a model session is loaded.
  virtual bool session_loaded() const = 0;
  // Frees the session unless its lock is held; false (nothing freed) when it is.
  virtual bool try_unload() = 0;
};

// "Whisper", "Parakeet", "Qwen3-ASR".
std::string_view family_name(Family family);

struct LoadedEngine {
  std::chrono::steady_clock::duration idle{};
  bool in_use = false;
  Family family = Family::Whisper;
  std::shared_ptr<LocalEngine> engine;
};

// Every family except `skip` (kNoFamily: none) whose engine is loaded, in family order. A family
// without a recorded use gets one now, and shows idle 0. Unloads nothing.
std::vector<LoadedEngine> list_loaded_engines(std::uint8_t skip);

// Unloads each chosen family's engine among `entries` and logs "residency: {} unloaded ({}; idle
// {} s)" for it. An engine that a transcription took in the meantime is left loaded, unlogged.
void log_unloads(std::span<const Family> chosen, std::span<const LoadedEngine> entries, std::string_view reason);

}  // namespace vorbellix::stt::local
