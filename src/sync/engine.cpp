#include "sync/engine.hpp"

#include <mutex>

#include "core/clock.hpp"
#include "core/log.hpp"

namespace vorbellix::sync::engine {

namespace {
constexpr std::string_view kTarget = "vorbellix_lib::sync::engine";
std::mutex g_m;
std::shared_ptr<SyncEngine>& slot() {
  static auto* s = new std::shared_ptr<SyncEngine>();
  return *s;
}
}  // namespace

std::shared_ptr<SyncEngine> engine() {
  std::lock_guard<std::mutex> l(g_m);
  return slot();
}

bool publish(std::shared_ptr<SyncEngine> e) {
  std::lock_guard<std::mutex> l(g_m);
  if (slot()) return false;
  slot() = std::move(e);
  return true;
}

void clear_for_tests() {
  std::lock_guard<std::mutex> l(g_m);
  slot().reset();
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

void quit_flush_task(std::int32_t code, const std::function<void(std::int32_t)>& exit_with) {
  if (auto e = engine()) {
    constexpr std::string_view reason = "quit";
    if (auto ok = e->flush_queued_changes(reason); !ok)
      core::log::warn(kTarget, "sync: queued changes not written before the {}: {}", reason, ok.error().message());
  }
  exit_with(code);
}

}  // namespace vorbellix::sync::engine
