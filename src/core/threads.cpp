#include "core/threads.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <filesystem>

namespace vorbellix::core::threads {

namespace {
thread_local std::string t_name;
}

void set_log_name(std::string_view name) { t_name = std::string(name); }

void set_current_name(std::string_view name) {
  t_name = std::string(name);
  std::string short_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), short_name.c_str());
}

std::string current_name() {
  if (!t_name.empty()) return t_name;
  if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) return "main";
  return "thread";
}

std::jthread spawn(std::string name, std::function<void(std::stop_token)> body) {
  return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token st) {
    if (!name.empty()) set_current_name(name);
    body(st);
  });
}

bool sleep_for(const std::stop_token& stop, std::chrono::milliseconds period) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> l(m);
  // Nothing ever notifies: the wait ends at the period's end or at the stop request.
  (void)cv.wait_for(l, stop, period, [] { return false; });
  return !stop.stop_requested();
}

Workers::~Workers() { join(); }

void Workers::start(std::string name, std::function<void(std::stop_token)> body) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto thread = spawn(std::move(name), [ended, body = std::move(body)](std::stop_token stop) {
    // Set however the body leaves, so the entry can be reaped.
    struct Mark {
      std::atomic<bool>& flag;
      ~Mark() { flag.store(true, std::memory_order_release); }
    } mark{*ended};
    body(stop);
  });
  std::vector<Entry> finished;
  {
    std::lock_guard<std::mutex> l(m_);
    auto keep = std::partition(threads_.begin(), threads_.end(),
                               [](const Entry& e) { return !e.ended->load(std::memory_order_acquire); });
    std::move(keep, threads_.end(), std::back_inserter(finished));
    threads_.erase(keep, threads_.end());
    threads_.push_back(Entry{std::move(thread), std::move(ended)});
  }
  // Joined outside the lock; each has ended or is about to return from its last instruction.
  for (auto& e : finished)
    if (e.thread.joinable()) e.thread.join();
}

void Workers::request_stop() {
  std::lock_guard<std::mutex> l(m_);
  for (auto& e : threads_) e.thread.request_stop();
}

void Workers::join() {
  // Taken out under the lock and joined without it: a body that ends by starting another worker
  // must not wait on this mutex.
  std::vector<Entry> ending;
  {
    std::lock_guard<std::mutex> l(m_);
    ending.swap(threads_);
  }
  for (auto& e : ending) e.thread.request_stop();
  for (auto& e : ending) {
    if (!e.thread.joinable()) continue;
    // A body whose last act ends the owner is on its own last instructions: it cannot wait for itself.
    if (e.thread.get_id() == std::this_thread::get_id()) {
      e.thread.detach();
    } else {
      e.thread.join();
    }
  }
}

std::size_t Workers::size() const {
  std::lock_guard<std::mutex> l(m_);
  return threads_.size();
}

int process_thread_count() {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

}  // namespace vorbellix::core::threads
