#include "core/threads.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <iterator>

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
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto thread = spawn(std::move(name), [body = std::move(body), done](std::stop_token st) {
    body(st);
    done->store(true, std::memory_order_release);
  });
  std::vector<Worker> ended;
  {
    std::lock_guard<std::mutex> l(m_);
    // Short-lived workers (one per dictation, say) are joined as later ones start, so the list
    // holds only threads that may still run.
    auto keep = std::partition(threads_.begin(), threads_.end(),
                               [](const Worker& w) { return !w.done->load(std::memory_order_acquire); });
    std::move(keep, threads_.end(), std::back_inserter(ended));
    threads_.erase(keep, threads_.end());
    threads_.push_back(Worker{std::move(thread), std::move(done)});
  }
  for (auto& w : ended)
    if (w.thread.joinable()) w.thread.join();
}

void Workers::request_stop() {
  std::lock_guard<std::mutex> l(m_);
  for (auto& t : threads_) t.thread.request_stop();
}

void Workers::join() {
  // Taken out under the lock and joined without it: a body that ends by starting another worker
  // must not wait on this mutex.
  std::vector<Worker> ending;
  {
    std::lock_guard<std::mutex> l(m_);
    ending.swap(threads_);
  }
  for (auto& t : ending) t.thread.request_stop();
  for (auto& t : ending)
    if (t.thread.joinable()) t.thread.join();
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
