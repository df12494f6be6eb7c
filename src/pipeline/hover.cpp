#include "pipeline/hover.hpp"

#include <utility>

#include "core/log.hpp"
#include "pipeline/bar.hpp"
#include "pipeline/events.hpp"
#include "pipeline/shared_state.hpp"
#include "platform/shell.hpp"

namespace vorbellix::pipeline {

HoverRestore::~HoverRestore() { stop(); }

void HoverRestore::stop() {
  std::jthread thread;
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> dropped;
  {
    std::lock_guard<std::mutex> l(m_);
    stopped_ = true;
    dropped = std::exchange(pending_, std::nullopt);
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  thread.request_stop();
  cv_.notify_all();
  // A restore that stops its owner (or holds the last reference to it) is on this very thread.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

void HoverRestore::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(m_);
    if (stopped_) return;
    pending_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  cv_.notify_all();
}

void HoverRestore::run(std::stop_token stop) {
  std::unique_lock<std::mutex> l(m_);
  while (!stop.stop_requested()) {
    if (!pending_) {
      cv_.wait(l, stop, [&] { return pending_.has_value(); });
      continue;
    }
    const auto due = pending_->first;
    if (cv_.wait_until(l, stop, due, [&] { return !pending_ || pending_->first != due; })) continue;
    if (stop.stop_requested()) return;
    auto fn = std::move(pending_->second);
    pending_.reset();
    l.unlock();
    fn();
    // A restore that ended the state (and so this object) leaves without touching it again.
    if (stop.stop_requested()) return;
    l.lock();
  }
}

void start_hover_watch(platform::Shell& app, bool hovering) {
  SharedState& state = shared_state(app);
  state.bar.hover_wanted.store(hovering, std::memory_order_release);
  const std::uint64_t gen = state.bar.hover_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (state.bar.card_open.load(std::memory_order_acquire)) return;
  if (hovering) refresh_bar(app, BarLook::Hover);
  if (auto sent = emit_bool_event(app, "hud://hover", hovering); !sent && core::log::enabled(core::log::Level::Warn)) {
    core::log::warn("vorbellix_lib", "could not tell the bar about the cursor: {}", sent.error());
  }
  if (hovering) return;
  // The restore runs on the state's timer thread, which the shell's teardown stops; a shell
  // already on its way out restores nothing.
  state.hover_restore.after(kHoverRestoreDelay, [shell = app.ref(), gen] {
    const auto use = shell.lock();
    if (!use) return;
    const auto s = try_shared_state(*use);
    if (!s || s->bar.hover_generation.load(std::memory_order_acquire) != gen) return;
    refresh_bar(*use, read_pipeline_state(s->dictation.pipeline) != PipelineState::Idle ? BarLook::Active : BarLook::Plain);
  });
}

}  // namespace vorbellix::pipeline
