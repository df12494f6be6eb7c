#pragma once
// The main thread runs a GLib main loop (headless, or GTK's when the desktop shell runs). Other
// threads hop onto it with on_main and wait at most five seconds for the answer.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "core/error.hpp"

namespace vorbellix::core {

inline constexpr std::string_view kMainTimeoutText = "the main thread did not answer within 5s";
inline constexpr std::chrono::milliseconds kMainTimeout{5000};

class MainLoop {
 public:
  // Marks the calling thread as the main thread and makes the process-wide loop.
  static MainLoop& init();
  static MainLoop* get();
  // Posts a closure to the main thread without waiting.
  void post(std::function<void()> fn);
  // Runs the loop on the calling (main) thread until quit().
  void run();
  void quit();
  bool running() const;
  bool on_main_thread() const;
  // Runs pending work for a moment (tests that drive the loop by hand).
  void iterate(bool may_block = false);

  struct Impl;

 private:
  MainLoop();
  std::unique_ptr<Impl> impl_;
};

bool is_main_thread();

// Runs fn on the main thread and waits for its answer (directly, when called on the main thread).
template <class F>
auto on_main(F&& fn, std::chrono::milliseconds limit = kMainTimeout)
    -> Result<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate, std::invoke_result_t<F>>>;

namespace detail {
// Posts `job` to the main thread and waits up to `limit` for it to have run.
bool run_on_main(const std::shared_ptr<std::function<void()>>& job, std::chrono::milliseconds limit);
}  // namespace detail

template <class F>
auto on_main(F&& fn, std::chrono::milliseconds limit)
    -> Result<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate, std::invoke_result_t<F>>> {
  using R = std::invoke_result_t<F>;
  using Out = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  if (is_main_thread()) {
    if constexpr (std::is_void_v<R>) {
      fn();
      return Out{};
    } else {
      return fn();
    }
  }
  auto slot = std::make_shared<std::optional<Out>>();
  auto job = std::make_shared<std::function<void()>>([slot, fn = std::forward<F>(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      slot->emplace();
    } else {
      slot->emplace(fn());
    }
  });
  if (!detail::run_on_main(job, limit)) return fail(std::string(kMainTimeoutText));
  return std::move(**slot);
}

}  // namespace vorbellix::core
