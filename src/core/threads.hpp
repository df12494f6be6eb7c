#pragma once
// Named threads. Linux keeps 15 bytes of a thread's name; the full name is kept for the log.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorbellix::core::threads {

// Names the calling thread (the kernel's copy is cut to 15 bytes; the log keeps the full name).
void set_current_name(std::string_view name);
// The calling thread's name: the one given, else "main" for the process's first thread, else "thread".
std::string current_name();
// Records the calling thread's name for the log only, leaving the kernel's name (and the process
// name that tools such as pgrep see) untouched.
void set_log_name(std::string_view name);

// Starts a thread that carries `name` from its first instruction.
std::jthread spawn(std::string name, std::function<void(std::stop_token)> body);

// Sleeps `period` unless a stop is requested first: false when it was (at once when it already was).
bool sleep_for(const std::stop_token& stop, std::chrono::milliseconds period);

// The threads of the running application, long-lived or short. Each body watches its stop token;
// quit asks them all to stop, then joins them, so none outlives the objects it uses. Threads that
// have ended are joined at the next start, so short-lived ones do not pile up.
class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Joins whatever still runs.
  ~Workers();

  // Starts `body` on a thread of its own, named `name` (left unnamed when empty). Throws
  // std::system_error, like std::thread, when no thread can be made. Must not be called once
  // `join` has begun.
  void start(std::string name, std::function<void(std::stop_token)> body);
  // Asks every thread to stop; returns at once.
  void request_stop();
  // Asks every thread to stop and waits for each to end.
  void join();
  // The threads started and not joined yet (ended ones included until the next start).
  std::size_t size() const;

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  mutable std::mutex m_;
  std::vector<Entry> threads_;
};

// The number of threads of this process (from /proc/self/task).
int process_thread_count();

}  // namespace vorbellix::core::threads
