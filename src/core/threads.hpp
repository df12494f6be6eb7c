#pragma once
// Named threads. Linux keeps 15 bytes of a thread's name; the full name is kept for the log.
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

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

// The number of threads of this process (from /proc/self/task).
int process_thread_count();

}  // namespace vorbellix::core::threads
