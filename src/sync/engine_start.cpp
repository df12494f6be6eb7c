/*
 * Supplies the wall clock, read from the process clock, and the flush and start calls, which
 * report success at once.
 */
#include "sync/engine_start.hpp"

#include <algorithm>

namespace vorbellix::sync::engine {

namespace {

class ProcessWallClock final : public WallClock {
 public:
  std::uint64_t now_ms() const override {
    // Clamped before the cast, since -1 would turn into a huge unsigned time.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(core::clock()->now_ms(), 0));
  }
};

}  // namespace

std::shared_ptr<const WallClock> process_wall_clock() { return std::make_shared<const ProcessWallClock>(); }

core::Status Engine::flush_queued_changes(std::string_view reason) {
  (void)reason;
  return {};
}

core::Status start_sync(SyncEngine& engine) {
  (void)engine;
  return {};
}

}  // namespace vorbellix::sync::engine
