/*
 * Holds the one running engine behind a mutex and offers small entry points that act on it, from
 * making a full pass due to the last flush before exit.
 */
#include "sync/engine.hpp"

#include <mutex>

namespace vorbellix::sync::engine {

std::shared_ptr<SyncEngine> EngineSlot::engine() const {
  std::lock_guard<std::mutex> l(m_);
  return engine_;
}

bool EngineSlot::publish(std::shared_ptr<SyncEngine> e) {
  std::lock_guard<std::mutex> l(m_);
  // The first engine published stays; a later call gets false and changes nothing.
  if (engine_) return false;
  engine_ = std::move(e);
  return true;
}

bool sync_store(const SyncEngine& e) { return e.has_sync_store(); }

void with_locked_flag(SyncEngine& e, std::chrono::steady_clock::time_point now) {
  if (auto schedule = e.schedule().lock()) set_earlier((*schedule)->full_due, now);
  e.wake_timer();
}

void quit_flush_task(const std::shared_ptr<SyncEngine>& e, std::int32_t code,
                     const std::function<void(std::int32_t)>& exit_with) {
  // The flush logs its own outcome and never fails the exit.
  if (e) (void)e->flush_queued_changes("quit");
  // Reached without an engine too, so quitting never depends on sync.
  exit_with(code);
}

}  // namespace vorbellix::sync::engine
