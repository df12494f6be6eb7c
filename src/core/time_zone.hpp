#pragma once
// The device's local time zone. The application's state owns the one it runs in and hands it to
// whatever reads local days and months, so those rules are tested in a fixed zone.
#include <chrono>
#include <memory>
#include <string>

#include <date/date.h>

namespace vorbellix::core {

class TimeZone {
 public:
  virtual ~TimeZone() = default;
  // The zone's offset from UTC at that instant (daylight saving included).
  virtual std::chrono::seconds offset_at(std::chrono::sys_seconds t) const = 0;

  // Local wall time and local calendar day of an instant.
  template <class D>
  date::local_time<D> to_local(std::chrono::sys_time<D> t) const {
    const auto off = offset_at(std::chrono::floor<std::chrono::seconds>(t));
    return date::local_time<D>{t.time_since_epoch() + std::chrono::duration_cast<D>(off)};
  }
  template <class D>
  date::year_month_day local_date(std::chrono::sys_time<D> t) const {
    return date::year_month_day{std::chrono::floor<date::days>(to_local(t))};
  }
};

class FixedOffsetZone final : public TimeZone {
 public:
  explicit FixedOffsetZone(std::chrono::seconds offset) : offset_(offset) {}
  std::chrono::seconds offset_at(std::chrono::sys_seconds) const override { return offset_; }

 private:
  std::chrono::seconds offset_;
};

// The system's zone as the C library reads it: TZ when set (a zone name, with or without a leading
// ":", or a POSIX rule such as "EST5EDT,M3.2.0,M11.1.0"; empty is UTC), else /etc/localtime; UTC
// when neither can be read. TZ is read when the object is made.
class SystemTimeZone final : public TimeZone {
 public:
  SystemTimeZone();
  std::chrono::seconds offset_at(std::chrono::sys_seconds t) const override;
};

}  // namespace vorbellix::core
