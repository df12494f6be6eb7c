/*
 * Hands events from a test thread to the handler on the thread inside run, one at a time, and
 * carries the answer back. deliver fills pending_, run fills answer_, and deliver clears both,
 * with one condition variable to wake either side. stopped_ is never reset, so a source cannot be
 * run again after a stop.
 */
#include "platform/headless/scripted_key_tap.hpp"

namespace vorbellix::platform::headless {

ScriptedKeyTap::ScriptedKeyTap(Options options) : options_(std::move(options)) {}

std::expected<void, std::string> ScriptedKeyTap::open() {
  if (options_.open_error) return std::unexpected(*options_.open_error);
  return {};
}

void ScriptedKeyTap::run(TapHandler& handler) {
  std::unique_lock<std::mutex> l(m_);
  running_ = true;
  cv_.notify_all();
  while (!stopped_) {
    // The !answer_ test keeps run from handling the same event twice before deliver has taken the
    // answer and cleared pending_.
    cv_.wait(l, [&] { return stopped_ || (pending_ && !answer_); });
    if (stopped_) break;
    const RawTapEvent event = *pending_;
    // The handler runs unlocked so that it can call stop or grabs on this source. event is a copy
    // because deliver may clear pending_ meanwhile if a stop arrives.
    l.unlock();
    const bool swallowed = handler.on_event(event);
    l.lock();
    answer_ = swallowed;
    cv_.notify_all();
  }
  running_ = false;
  cv_.notify_all();
}

void ScriptedKeyTap::stop() {
  std::lock_guard<std::mutex> l(m_);
  stopped_ = true;
  cv_.notify_all();
}

void ScriptedKeyTap::end() { stop(); }

std::uint64_t ScriptedKeyTap::session_flags() {
  std::lock_guard<std::mutex> l(m_);
  return session_flags_;
}

void ScriptedKeyTap::set_session_flags(std::uint64_t flags) {
  std::lock_guard<std::mutex> l(m_);
  session_flags_ = flags;
}

void ScriptedKeyTap::set_grabs(std::vector<TapGrab> grabs) {
  std::lock_guard<std::mutex> l(m_);
  grabs_ = std::move(grabs);
  ++grab_updates_;
}

std::vector<TapGrab> ScriptedKeyTap::grabs() {
  std::lock_guard<std::mutex> l(m_);
  return grabs_;
}

std::size_t ScriptedKeyTap::grab_updates() {
  std::lock_guard<std::mutex> l(m_);
  return grab_updates_;
}

std::optional<bool> ScriptedKeyTap::deliver(const RawTapEvent& event) {
  std::unique_lock<std::mutex> l(m_);
  // Waits for run to begin; one event at a time, so a second caller waits for the first answer.
  cv_.wait(l, [&] { return stopped_ || (running_ && !pending_); });
  if (stopped_) return std::nullopt;
  pending_ = event;
  answer_.reset();
  cv_.notify_all();
  cv_.wait(l, [&] { return stopped_ || answer_.has_value(); });
  // Empty if the stop came before the answer; an answer already given is still returned.
  std::optional<bool> result = answer_;
  pending_.reset();
  answer_.reset();
  // Frees the slot for another deliver that waits for pending_ to be empty.
  cv_.notify_all();
  return result;
}

}  // namespace vorbellix::platform::headless
