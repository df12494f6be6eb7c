#pragma once
// Time is read through a Clock so rules measured in hours or days are tested without waiting.
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

namespace vorbellix::core {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time.
  virtual std::chrono::system_clock::time_point now() const = 0;
  // Monotonic time for durations.
  virtual std::chrono::steady_clock::time_point steady() const = 0;
  std::int64_t now_ms() const;
  std::int64_t now_secs() const;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now(); }
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{});
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steady() const override;
  void set(std::chrono::system_clock::time_point t);
  void set_ms(std::int64_t unix_ms);
  void advance(std::chrono::milliseconds d);

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point mono_;
};

// Whole milliseconds of a span of monotonic time: 0 for a negative span, the largest `Int` for one
// longer than it holds.
template <class Int = std::uint64_t>
Int whole_ms(std::chrono::steady_clock::duration d) {
  if (d.count() < 0) return 0;
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  constexpr auto kMax = std::numeric_limits<Int>::max();
  return ms > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<Int>(ms);
}

// Whole milliseconds from `start` to `now` on the monotonic clock (0 when `now` is earlier).
template <class Int = std::uint64_t>
Int ms_since(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
  return whole_ms<Int>(now - start);
}

}  // namespace vorbellix::core
