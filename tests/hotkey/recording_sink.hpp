#pragma once
// An action sink that records what dispatch asked of the application, for the hotkey tests.
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "hotkey/action.hpp"

namespace vorbellix::hotkey::testing {

class RecordingSink final : public ActionSink {
 public:
  bool idle = true;
  bool armed = false;

  bool pipeline_idle() override { return idle; }
  bool is_armed() override { return armed; }
  void set_hands_free(bool on) override { add(on ? "hands_free=true" : "hands_free=false"); }
  void post(WorkerJob job) override { add("post " + std::string(job_name(job))); }
  void run_one_shot(const HotkeyAction& action) override { add("run " + action.debug()); }

  // Waits until `n` calls are recorded (at most 5 s) and returns them.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, std::chrono::seconds(5), [&] { return calls_.size() >= n; });
    return calls_;
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> l(m_);
    return calls_;
  }

 private:
  void add(std::string call) {
    {
      std::lock_guard<std::mutex> l(m_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

}  // namespace vorbellix::hotkey::testing
