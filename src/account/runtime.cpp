/*
 * Runs the account's background tasks on their own threads and gives them waits that can end
 * early. Tasks::spawn passes each body a stop token and also keeps it in a thread-local, which
 * current_stop returns to code deeper in the same task. Waits through wait_for use the runtime's
 * hook when there is one, and otherwise the wake-up or a plain sleep. The slots, the running count
 * and the stopping flag share one mutex, which a task's thread also takes as it finishes.
 */
#include "account/runtime.hpp"

#include "core/threads.hpp"

namespace vorbellix::account {

namespace {

thread_local std::stop_token t_stop;

}  // namespace

void WakeUp::raise() {
  {
    std::lock_guard<std::mutex> l(m_);
    ++raised_;
  }
  cv_.notify_all();
}

std::uint64_t WakeUp::raised() {
  std::lock_guard<std::mutex> l(m_);
  return raised_;
}

bool WakeUp::wait(const std::stop_token& stop, milliseconds period) {
  std::unique_lock<std::mutex> l(m_);
  // Read under the lock, so only a raise after this point ends the wait. A timeout and a raise
  // both return true.
  const std::uint64_t seen = raised_;
  cv_.wait_for(l, stop, period, [&] { return raised_ != seen; });
  return !stop.stop_requested();
}

Tasks::~Tasks() { stop_all(); }

void Tasks::reap_locked() {
  for (auto it = slots_.begin(); it != slots_.end();) {
    // `done` is set with the mutex held, so seeing it true here means the thread has already let
    // go of the mutex and the join cannot deadlock on it.
    if (it->done->load()) {
      if (it->thread.joinable() && it->thread.get_id() != std::this_thread::get_id()) it->thread.join();
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
}

void Tasks::spawn(std::string name, std::function<void(std::stop_token)> body) {
  std::lock_guard<std::mutex> l(m_);
  // A task offered while stop_all is under way is dropped, and the caller is not told.
  if (stopping_) return;
  reap_locked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  ++running_;
  slots_.push_back(Slot{core::threads::spawn(std::move(name),
                                             [this, done, body = std::move(body)](std::stop_token stop) {
                                               t_stop = stop;
                                               body(stop);
                                               t_stop = {};
                                               std::lock_guard<std::mutex> g(m_);
                                               done->store(true);
                                               --running_;
                                               cv_.notify_all();
                                             }),
                        done});
}

void Tasks::wait_idle() {
  std::unique_lock<std::mutex> l(m_);
  cv_.wait(l, [&] { return running_ == 0; });
  reap_locked();
}

void Tasks::stop_all() {
  std::list<Slot> slots;
  {
    std::lock_guard<std::mutex> l(m_);
    stopping_ = true;
    for (auto& s : slots_) s.thread.request_stop();
    slots.swap(slots_);
  }
  // Joined with the mutex released, because a finishing task needs it to set `done` and lower the
  // count.
  for (auto& s : slots)
    if (s.thread.joinable() && s.thread.get_id() != std::this_thread::get_id()) s.thread.join();
  std::lock_guard<std::mutex> l(m_);
  stopping_ = false;
}

Runtime::Runtime(profiles::RunningProfile running, std::shared_ptr<secrets::SecretStore> secrets,
                 std::shared_ptr<const core::Clock> clock)
    : profile(std::move(running)),
      secrets(std::move(secrets)),
      opener(platform::headless::inert_url_opener()),
      clock(std::move(clock)) {}

Runtime::~Runtime() { tasks.stop_all(); }

std::stop_token current_stop() { return t_stop; }

bool wait_for(Runtime& rt, const std::stop_token& stop, milliseconds period, WakeUp* wake) {
  const auto& hook = rt.hooks.wait;
  if (hook) return hook(stop, period, wake);
  if (wake) return wake->wait(stop, period);
  return core::threads::sleep_for(stop, period);
}

settings::Account account_settings(Runtime& rt) {
  const auto& hook = rt.hooks.account_settings;
  return hook ? hook() : settings::Account{};
}

}  // namespace vorbellix::account
