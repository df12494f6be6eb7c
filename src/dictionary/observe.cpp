/*
 * Follows a pasted text until the watch ends and then keeps the user's last edit of it. A sender
 * and a receiver share a counter and a closed flag under one mutex, and the watch loop turns their
 * signals into another read, a final read or an immediate end. Reads hop to the main thread, while
 * waiting, comparing and learning stay on the calling thread. Storing comes before the
 * announcement, and a store error suppresses it.
 */
#include "dictionary/observe.hpp"

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "dictionary/learn/corrections.hpp"
#include "text/white_space.hpp"

namespace vorbellix::dictionary::observe {

namespace {

constexpr std::string_view kMainTarget = "vorbellix_lib";

// The field read on the main thread; none when the hop failed or timed out (both logged).
std::optional<EditReadResult> read_on_main(const std::function<EditReadResult()>& read) {
  if (!core::MainLoop::get()) {
    core::log::error(kMainTarget, "could not reach the main thread: {}", "the main loop is not running");
    return std::nullopt;
  }
  auto r = core::on_main([&read] { return read(); });
  if (!r) {
    core::log::error(kMainTarget, "{}", r.error().message());
    return std::nullopt;
  }
  return *std::move(r);
}

}  // namespace

StopReceiver::Signal StopReceiver::wait_for(std::chrono::milliseconds limit, const std::stop_token& stop) {
  std::unique_lock<std::mutex> l(shared_->m);
  const auto ready = [&] { return shared_->messages > 0 || shared_->closed; };
  // A false result means that neither a message nor the close was there when the wait ended, so
  // the stop token tells a stop request from a timeout.
  if (!shared_->changed.wait_for(l, stop, limit, ready)) {
    return stop.stop_requested() ? Signal::Closed : Signal::TimedOut;
  }
  if (shared_->messages > 0) {
    --shared_->messages;
    return Signal::Message;
  }
  return Signal::Closed;
}

StopSender::~StopSender() {
  {
    // The flag changes under the mutex so that a receiver between its check and its sleep cannot
    // miss the notification.
    std::lock_guard<std::mutex> l(shared_->m);
    shared_->closed = true;
  }
  shared_->changed.notify_all();
}

void StopSender::send() {
  {
    std::lock_guard<std::mutex> l(shared_->m);
    ++shared_->messages;
  }
  shared_->changed.notify_all();
}

std::pair<std::shared_ptr<StopSender>, StopReceiver> stop_channel() {
  auto shared = std::make_shared<StopReceiver::Shared>();
  return {std::make_shared<StopSender>(shared), StopReceiver(shared)};
}

void watch_edits(const WatchHooks& hooks, const std::string& pasted, const core::Clock& clock) {
  const auto deadline = clock.steady() + kWatchFor;
  std::optional<std::string> last_text;
  for (;;) {
    const auto signal = hooks.wait(kReadEvery);
    if (signal == StopReceiver::Signal::Closed) break;
    // Settled before the read, so a message or the passed deadline still gets one final read.
    const bool last_pass = signal == StopReceiver::Signal::Message || clock.steady() >= deadline;
    if (const auto read = read_on_main(hooks.read)) {
      // Retry and a failed hop leave the last known edit in place and the loop running; Stop ends
      // the loop but keeps an edit seen earlier.
      if (const auto* edited = std::get_if<Edited>(&*read)) last_text = edited->text;
      else if (std::holds_alternative<Stop>(*read)) break;
    }
    if (last_pass) break;
  }

  if (!last_text) return;
  const std::string before(text::trim(pasted));
  const std::string after(text::trim(*last_text));
  // Differences only in surrounding white space are not an edit.
  if (before == after) return;
  if (!hooks.learning_allowed()) return;

  const auto corrections = learn::learn_corrections(before, after);
  // An edit that teaches nothing is still stored, with no corrections attached.
  const std::optional<std::string> stored =
      corrections.empty() ? std::nullopt : std::optional<std::string>(learn::corrections_json(corrections));
  if (auto kept = hooks.store(after, stored); !kept) {
    core::log::warn(kLogTarget, "edit watch: could not keep the edit ({})", kept.error());
    return;
  }
  core::log::info(kLogTarget, "edit watch: the paste was edited; {} correction(s) found", corrections.size());
  if (!corrections.empty()) hooks.announce();
}

}  // namespace vorbellix::dictionary::observe
