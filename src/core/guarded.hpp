#pragma once
// Guarded<T>: a value with its mutex. A guard dropped while an exception unwinds marks the value
// poisoned; every later lock then fails with the "<name> lock poisoned" text.
#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "core/try.hpp"

namespace vorbellix::core {

struct PoisonError {
  std::string name;
  std::string message() const { return name + " lock poisoned"; }
};

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)),
                                exceptions_(o.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true, std::memory_order_release);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& get() const { return owner_->value_; }

   private:
    friend class Guarded;
    Guard(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  explicit Guarded(std::string name, T value = T{}) : name_(std::move(name)), value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] std::expected<Guard, PoisonError> lock() {
    std::unique_lock<std::mutex> l(mutex_);
    if (poisoned_) return std::unexpected(PoisonError{name_});
    return Guard(this, std::move(l));
  }

  // The lock whether or not the value is poisoned, for code that must reach the value anyway (an
  // exit clean-up emptying a cache).
  Guard lock_ignoring_poison() { return Guard(this, std::unique_lock<std::mutex>(mutex_)); }

  // The lock when it is free at this moment (poisoned or not), else nothing; never waits.
  std::optional<Guard> try_lock_ignoring_poison() {
    std::unique_lock<std::mutex> l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return Guard(this, std::move(l));
  }

  // Runs fn on the value under the lock; its result, or the poison error.
  template <class F>
  [[nodiscard]] auto with(F&& fn) -> std::expected<std::invoke_result_t<F, T&>, PoisonError> {
    auto g = VX_TRY(lock());
    if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
      std::forward<F>(fn)(*g);
      return {};
    } else {
      return std::forward<F>(fn)(*g);
    }
  }

  // Never waits for the lock.
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace vorbellix::core
