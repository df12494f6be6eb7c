#pragma once
// Delayed work, through an interface that tests replace with a timer they move by hand, so waits
// of seconds and minutes are tested without waiting. The default runs on the task runtime.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace vorbellix::core {

class Timer {
 public:
  virtual ~Timer() = default;
  // Calls fn once, `delay` from now, on a thread of the timer's choosing; 0 means soon.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

// Runs on the workers of the process-wide task runtime.
class RuntimeTimer final : public Timer {
 public:
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override;
};

// A timer that moves only when told to. Due calls run on the thread that moves it, in the order of
// their due time (then of their scheduling); calls they schedule run in the same move when due.
class ManualTimer final : public Timer {
 public:
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  // Moves the timer's time on by `d`, running what falls due.
  void advance(std::chrono::milliseconds d);
  // Calls that have not run yet.
  std::size_t pending() const;
  // Time since the timer was made.
  std::chrono::milliseconds elapsed() const;

 private:
  mutable std::mutex m_;
  std::chrono::milliseconds now_{0};
  std::uint64_t seq_ = 0;
  std::multimap<std::pair<std::chrono::milliseconds, std::uint64_t>, std::function<void()>> due_;
};

// A timer on the task runtime (it keeps no state of its own: any two run the same way). Whoever
// schedules delayed work holds the timer it was given, this one by default.
std::shared_ptr<Timer> timer();

}  // namespace vorbellix::core
