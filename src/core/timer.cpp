/*
 * Delayed calls go either to the process-wide runtime or into a map keyed by due time and sequence
 * number, which advance() empties from the front up to its target.
 */
#include "core/timer.hpp"

#include <algorithm>

#include "core/runtime.hpp"

namespace vorbellix::core {

void RuntimeTimer::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  Runtime::global().after(delay, std::move(fn));
}

void ManualTimer::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard<std::mutex> l(m_);
  due_.emplace(std::make_pair(now_ + std::max(delay, std::chrono::milliseconds{0}), seq_++), std::move(fn));
}

void ManualTimer::advance(std::chrono::milliseconds d) {
  std::chrono::milliseconds target;
  {
    std::lock_guard<std::mutex> l(m_);
    target = now_ + d;
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> l(m_);
      if (due_.empty() || due_.begin()->first.first > target) {
        now_ = target;
        return;
      }
      auto it = due_.begin();
      // The clock stands at the call's own due time while it runs: in a move from 0 to 200 ms, a
      // call due at 100 that schedules another 50 ms later puts it at 150, so it still runs in
      // this move.
      now_ = it->first.first;
      fn = std::move(it->second);
      due_.erase(it);
    }
    // Runs with the mutex free, since fn may call after(), which takes the same non-recursive
    // lock.
    fn();
  }
}

std::size_t ManualTimer::pending() const {
  std::lock_guard<std::mutex> l(m_);
  return due_.size();
}

std::chrono::milliseconds ManualTimer::elapsed() const {
  std::lock_guard<std::mutex> l(m_);
  return now_;
}

std::shared_ptr<Timer> timer() { return std::make_shared<RuntimeTimer>(); }

}  // namespace vorbellix::core
