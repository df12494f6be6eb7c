#include "pipeline/hover.hpp"

#include "core/log.hpp"
#include "pipeline/bar.hpp"
#include "pipeline/events.hpp"
#include "pipeline/shared_state.hpp"

namespace vorbellix::pipeline {

HoverRestore::~HoverRestore() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  cv_.notify_all();
  // A restore holding the last reference to the state ends it on this very thread.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void HoverRestore::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(m_);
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
  state.hover_wanted.store(hovering, std::memory_order_release);
  const std::uint64_t gen = state.hover_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (state.card_open.load(std::memory_order_acquire)) return;
  if (hovering) refresh_bar(app, 2);
  if (auto sent = emit_bool_event(app, "hud://hover", hovering); !sent && core::log::enabled(core::log::Level::Warn)) {
    core::log::warn("vorbellix_lib", "could not tell the bar about the cursor: {}", sent.error());
  }
  if (hovering) return;
  // The restore runs on the state's timer thread, which is joined when the state goes; a state
  // already on its way out restores nothing.
  std::weak_ptr<SharedState> alive = try_shared_state(app);
  state.hover_restore.after(kHoverRestoreDelay, [shell = &app, alive, gen] {
    const auto s = alive.lock();
    if (!s || s->hover_generation.load(std::memory_order_acquire) != gen) return;
    refresh_bar(*shell, read_pipeline_state(s->pipeline) != PipelineState::Idle ? 1 : 0);
  });
}

}  // namespace vorbellix::pipeline
