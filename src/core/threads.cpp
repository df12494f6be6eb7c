#include "core/threads.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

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
    set_current_name(name);
    body(st);
  });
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
