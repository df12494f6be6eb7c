#pragma once
// The slots of the local speech engines: one cached engine value per family, and the routines that
// free their loaded models at exit and on a change of speech provider.
//
// An engine value (`LocalEngine`) is shared: copies of the pointer are references, and the value
// with everything it loaded goes with the last one. Unloading frees the loaded model but leaves
// the value in its slot; its next use loads the model again.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "models/integrity.hpp"
#include "stt/engine.hpp"

namespace vorbellix::stt::local {

// The index of each family in every per-family table.
enum class Family : std::uint8_t { Whisper = 0, Parakeet = 1, Qwen = 2 };
inline constexpr std::array<Family, 3> kFamilies = {Family::Whisper, Family::Parakeet, Family::Qwen};

// "local.whisper", "local.parakeet", "local.qwen".
std::string_view provider_id(Family family);
// "Whisper", "Parakeet", "Qwen3-ASR": the name in the residency lines and in "room for {}".
std::string_view family_name(Family family);

// The answer of a probe, which only tries a lock.
enum class SlotState : std::uint8_t { Empty = 0, Loaded = 1, Busy = 2 };

// A local speech engine value of one family.
class LocalEngine : public SttEngine {
 public:
  explicit LocalEngine(std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>(),
                       std::shared_ptr<models::integrity::Record> checked = std::make_shared<models::integrity::Record>())
      : clock_(std::move(clock)), checked_(std::move(checked)) {}

  virtual Family family() const = 0;
  virtual const std::filesystem::path& model_path() const = 0;
  // Never waits: Busy while a transcription or a load holds the model's lock.
  virtual SlotState probe() = 0;
  // Frees the loaded model, waiting for a running transcription; a poisoned lock leaves it as is.
  virtual void unload() = 0;
  // Loads the model ahead of its first use: Whisper and Qwen3-ASR open their session when none is
  // open, Parakeet loads its model. Loading what is loaded already does nothing.
  [[nodiscard]] virtual std::expected<void, SttError> load() = 0;
  // True once a fault has left one of its locks poisoned: the value can no longer serve.
  virtual bool poisoned() { return false; }
  // A new value of the same family and model path, with nothing loaded.
  virtual std::shared_ptr<LocalEngine> fresh_copy() const = 0;
  // The system is short of memory: what the engine's own threads hold (beyond the model) may go at
  // its next transcription. Never waits, also while the engine is busy.
  virtual void note_memory_pressure() {}

  // A transcription in progress, held from before the engine loads its model until the run ends. A
  // transcription loads and then decodes, and between the two no lock is held, so a probe alone
  // would answer Loaded there and let the model be unloaded under the run; the residency rules
  // count an engine with a run in progress as busy.
  class RunInProgress {
   public:
    explicit RunInProgress(LocalEngine& engine) : engine_(engine) { engine_.runs_.fetch_add(1); }
    ~RunInProgress() { engine_.runs_.fetch_sub(1); }
    RunInProgress(const RunInProgress&) = delete;
    RunInProgress& operator=(const RunInProgress&) = delete;

   private:
    LocalEngine& engine_;
  };
  bool run_in_progress() const { return runs_.load() > 0; }
  // The clock its load and transcription times are read on: that of the cache it was made for.
  const std::shared_ptr<const core::Clock>& clock() const { return clock_; }
  // The record of checked model files its load checks the model against and writes to: that of the
  // cache it was made for.
  const std::shared_ptr<models::integrity::Record>& checked() const { return checked_; }

 private:
  std::shared_ptr<const core::Clock> clock_;
  std::shared_ptr<models::integrity::Record> checked_;
  std::atomic<int> runs_{0};
};

// The model name an engine shows: the file stem of its model path, or `fallback` when the path has no
// file name or the stem is not valid UTF-8.
std::string engine_label(const std::filesystem::path& model_path, std::string_view fallback);

// The loaded local speech engine kept in AppState: empty, or one engine of a family.
struct SpeechEngineSlot {
  std::shared_ptr<LocalEngine> engine;
};

// Unloads through the engine's own rule (a Parakeet engine also stops its inference thread).
void unload_any(LocalEngine& engine);

// One cached engine value per family, each slot under its own lock. The composition root makes the
// process's one (inside stt::SpeechEngines) and hands it down.
class EngineCache {
 public:
  // `clock` is the application's: the engines made for the cache and the residency rules read it.
  // `checked` is the record every engine made for the cache checks its model against.
  explicit EngineCache(std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>(),
                       std::shared_ptr<models::integrity::Record> checked = std::make_shared<models::integrity::Record>())
      : clock_(std::move(clock)), checked_(std::move(checked)) {}
  const std::shared_ptr<const core::Clock>& clock() const { return clock_; }
  const std::shared_ptr<models::integrity::Record>& checked() const { return checked_; }
  core::Guarded<std::shared_ptr<LocalEngine>>& slot(Family family) { return slots_[static_cast<std::size_t>(family)]; }

 private:
  std::shared_ptr<const core::Clock> clock_;
  std::shared_ptr<models::integrity::Record> checked_;
  std::array<core::Guarded<std::shared_ptr<LocalEngine>>, 3> slots_{
      core::Guarded<std::shared_ptr<LocalEngine>>{"whisper engine"},
      core::Guarded<std::shared_ptr<LocalEngine>>{"parakeet engine"},
      core::Guarded<std::shared_ptr<LocalEngine>>{"qwen engine"},
  };
};

// A new reference to the family's cached value; nothing when the slot is empty or poisoned.
std::shared_ptr<LocalEngine> loaded_engine(EngineCache& cache, Family family);
// Whether the family's slot holds this very value (identity, not an equal path).
bool is_cached_engine(EngineCache& cache, Family family, const LocalEngine* engine);
// The cached value when its model path is `path`; otherwise a new value (from `make`) replaces it in
// the slot, and the old one goes with its last reference.
std::shared_ptr<LocalEngine> make_local_engine(EngineCache& cache, Family family, const std::filesystem::path& path,
                                               const std::function<std::shared_ptr<LocalEngine>()>& make);
// Replaces a poisoned value in its slot (when it is still there) with a fresh copy, so the next use
// loads the model again; answers the value that now serves.
std::shared_ptr<LocalEngine> evict_poisoned(EngineCache& cache, const std::shared_ptr<LocalEngine>& engine);

// For each family in the order Whisper, Parakeet, Qwen3-ASR: unloads the cached value; the values
// stay in their slots.
void release_engine_slots(EngineCache& cache);

}  // namespace vorbellix::stt::local
