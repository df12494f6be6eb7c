#pragma once
// A capture's stop flag: read without a lock on every turn of the capture loop, and raising it
// wakes the capture thread from its pause between turns at once, so that a stop waits for the last
// drain and not for the rest of the pause.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vorbellix::audio {

class StopFlag {
 public:
  void store(bool raised);
  [[nodiscard]] bool load() const { return raised_.load(std::memory_order_acquire); }
  // Pauses up to `d`, returning early once the flag is raised; true when it is.
  bool wait_for(std::chrono::nanoseconds d);

 private:
  std::atomic<bool> raised_{false};
  std::mutex m_;
  std::condition_variable cv_;
};

}  // namespace vorbellix::audio
