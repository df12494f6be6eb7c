#pragma once
// The main thread runs a GLib main loop (headless, or GTK's when the desktop shell runs). Other
// threads hop onto it with on_main and wait at most five seconds for the answer.
//
// A job handed to on_main may capture the caller's stack by reference: it runs only while its caller
// still waits. A job still queued when the limit passes is dropped unrun; a job the main thread has
// already started is waited for to its end, so it never outlives the frame it points into.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "core/error.hpp"

namespace vorbellix::core {

inline constexpr std::chrono::milliseconds kMainTimeout{5000};

// "the main thread did not answer within 5s": the limit in whole seconds when it is one, else in ms.
std::string main_timeout_text(std::chrono::milliseconds limit);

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
[[nodiscard]] auto on_main(F&& fn, std::chrono::milliseconds limit = kMainTimeout)
    -> Result<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate, std::invoke_result_t<F>>>;

namespace detail {
// Posts `job` to the main thread and waits up to `limit` for it to have run. False: the job was
// still queued at the limit and will never run. A job that started before the limit is waited for.
bool run_on_main(std::function<void()> job, std::chrono::milliseconds limit);
}  // namespace detail

template <class F>
[[nodiscard]] auto on_main(F&& fn, std::chrono::milliseconds limit)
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
  // The job runs only while this frame waits, so the answer and fn may live here.
  std::optional<Out> slot;
  std::exception_ptr thrown;
  auto job = [&slot, &thrown, &fn] {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        slot.emplace();
      } else {
        slot.emplace(fn());
      }
    } catch (...) {
      thrown = std::current_exception();
    }
  };
  if (!detail::run_on_main(job, limit)) return fail(main_timeout_text(limit));
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*slot);
}

}  // namespace vorbellix::core
