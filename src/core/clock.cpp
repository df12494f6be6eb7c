/*
 * Derives whole Unix milliseconds and seconds from a clock's wall time, and implements the
 * hand-driven clock. That clock keeps a wall and a monotonic time under one mutex, so threads may
 * read it while another moves it.
 */
#include "core/clock.hpp"

namespace vorbellix::core {

std::int64_t Clock::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}
std::int64_t Clock::now_secs() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

ManualClock::ManualClock(std::chrono::system_clock::time_point start) : wall_(start), mono_{} {}

std::chrono::system_clock::time_point ManualClock::now() const {
  std::lock_guard<std::mutex> l(mutex_);
  return wall_;
}
std::chrono::steady_clock::time_point ManualClock::steady() const {
  std::lock_guard<std::mutex> l(mutex_);
  return mono_;
}
// Leaves the monotonic time alone, so durations measured with steady() are unaffected by a
// wall-clock jump; advance() moves both.
void ManualClock::set(std::chrono::system_clock::time_point t) {
  std::lock_guard<std::mutex> l(mutex_);
  wall_ = t;
}
void ManualClock::set_ms(std::int64_t unix_ms) {
  set(std::chrono::system_clock::time_point(std::chrono::milliseconds(unix_ms)));
}
void ManualClock::advance(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> l(mutex_);
  wall_ += d;
  mono_ += d;
}

}  // namespace vorbellix::core
