#pragma once
// The process-wide slots of the local speech engines: one cached engine per family, the shared
// engine cache with its residency tier, and the cached language-identification engine; and the
// routines that free their loaded sessions at exit and on a change of speech provider.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "core/guarded.hpp"

namespace vorbellix::stt::local {

enum class Family : std::uint8_t { Whisper = 0, Parakeet = 1, Qwen = 2 };
inline constexpr std::array<Family, 3> kFamilies = {Family::Whisper, Family::Parakeet, Family::Qwen};

// A local speech engine; the object stays in its slot after its model session is freed.
class LocalEngine {
 public:
  virtual ~LocalEngine() = default;
  virtual Family family() const = 0;
  // Frees the loaded model session (nothing when none is loaded). A Parakeet engine also stops its
  // inference worker first.
  virtual void unload() = 0;
};

// The loaded local speech engine kept in AppState: empty, or one engine of a family.
struct SpeechEngineSlot {
  std::shared_ptr<LocalEngine> engine;
};

// Stops a Parakeet engine's inference worker and frees its session.
void unload_engine(LocalEngine& parakeet);
// Frees a Whisper or Qwen3-ASR engine's session.
void unload_slot(LocalEngine& engine);
// unload_engine for Parakeet, unload_slot for the others.
void unload_any(LocalEngine& engine);

// The family's cache slot.
core::Guarded<std::shared_ptr<LocalEngine>>& family_cache(Family family);
// A second reference to the family's cached engine; nothing when it has none or its lock is poisoned.
std::shared_ptr<LocalEngine> loaded_engine(Family family);

inline constexpr std::uint8_t kNoTier = 255;
inline constexpr std::uint8_t kNoFamily = 255;

struct EngineCache {
  std::shared_ptr<LocalEngine> engine;
  std::optional<std::chrono::steady_clock::time_point> last_pressure;
  std::uint8_t tier = kNoTier;
  std::uint8_t primary = kNoFamily;
  std::array<std::optional<std::chrono::steady_clock::time_point>, 3> last_use{};
};
core::Guarded<EngineCache>& engine_cache();

// The language-identification engine and its own lock over its loaded session.
struct LangIdEngine {
  core::Guarded<std::shared_ptr<void>> session{"language identification session"};
};
core::Guarded<std::shared_ptr<LangIdEngine>>& langid_engine();

// For each family in the order Whisper, Parakeet, Qwen: frees the cached engine's session; the
// engines stay in their caches.
void release_engine_slots();

}  // namespace vorbellix::stt::local
