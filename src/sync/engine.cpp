#include "sync/engine.hpp"

#include <mutex>

#include "core/clock.hpp"
#include "core/log.hpp"

namespace vorbellix::sync::engine {

namespace {
constexpr std::string_view kTarget = "vorbellix_lib::sync::engine";
}  // namespace

std::shared_ptr<SyncEngine> EngineSlot::engine() const {
  std::lock_guard<std::mutex> l(m_);
  return engine_;
}

bool EngineSlot::publish(std::shared_ptr<SyncEngine> e) {
  std::lock_guard<std::mutex> l(m_);
  if (engine_) return false;
  engine_ = std::move(e);
  return true;
}

bool sync_store(const SyncEngine& e) { return e.has_sync_store(); }

void with_locked_flag(SyncEngine& e) {
  if (auto schedule = e.schedule().lock()) {
    const auto now = core::clock()->steady();
    auto& due = (*schedule)->next_due;
    if (!due || *due > now) due = now;
  }
  e.wake_timer();
}

void quit_flush_task(const std::shared_ptr<SyncEngine>& e, std::int32_t code,
                     const std::function<void(std::int32_t)>& exit_with) {
  if (e) {
    constexpr std::string_view reason = "quit";
    if (auto ok = e->flush_queued_changes(reason); !ok)
      core::log::warn(kTarget, "sync: queued changes not written before the {}: {}", reason, ok.error().message());
  }
  exit_with(code);
}

}  // namespace vorbellix::sync::engine
