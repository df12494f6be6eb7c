#pragma once
// The sync engine that the set-up step creates and publishes: its settings record, its wall
// clock, and the start of sync for the signed-in account.
#include <chrono>
#include <cstdint>
#include <memory>

#include "account/api.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "platform/shell.hpp"
#include "sync/engine.hpp"

namespace vorbellix::sync::engine {

// The durations and limits the engine runs by.
struct EngineSettings {
  std::chrono::milliseconds schedule_soon{2'000};     // a captured change to the run it asks for
  std::chrono::milliseconds periodic{900'000};        // next run due at the latest this long after a run
  std::chrono::milliseconds retry_first{30'000};      // after a failed run; doubled per further failure
  std::chrono::milliseconds retry_cap{900'000};
  std::chrono::milliseconds focus_spacing{60'000};    // least spacing of the runs that window focus asks for
  std::chrono::milliseconds flush_limit{5'000};       // the queued-changes flush at quit and profile switch
  std::uint32_t min_passphrase_chars = 8;
  bool operator==(const EngineSettings&) const = default;
};

// Milliseconds since 1970; a time before 1970 reads as 0. Scheduling uses the monotonic clock instead.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::uint64_t now_ms() const = 0;
};
// Reads the process-wide clock at each call.
std::shared_ptr<const WallClock> process_wall_clock();

// The engine before sync starts: no open sync store, nothing queued, nothing scheduled.
class Engine final : public SyncEngine {
 public:
  Engine(std::shared_ptr<const account::api::AccountClient> client, platform::Shell* app, EngineSettings settings,
         std::shared_ptr<const WallClock> clock)
      : client_(std::move(client)), app_(app), settings_(settings), clock_(std::move(clock)) {}

  bool has_sync_store() const override { return false; }
  // Nothing is queued while no store is open.
  [[nodiscard]] core::Status flush_queued_changes(std::string_view reason) override;

  const account::api::AccountClient& client() const { return *client_; }
  platform::Shell* app() const { return app_; }
  const EngineSettings& settings() const { return settings_; }
  const WallClock& wall_clock() const { return *clock_; }

 private:
  std::shared_ptr<const account::api::AccountClient> client_;
  platform::Shell* app_;
  EngineSettings settings_;
  std::shared_ptr<const WallClock> clock_;
};

// (Re)starts sync for the signed-in account. The sync store is not part of this build yet, so no
// store is opened and the engine stays as it was.
[[nodiscard]] core::Status start_sync(SyncEngine& engine);

}  // namespace vorbellix::sync::engine
