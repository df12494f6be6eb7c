#include "core/time_zone.hpp"

#include <date/tz.h>

#include <mutex>

namespace vorbellix::core {

SystemTimeZone::SystemTimeZone() {
  try {
    zone_ = date::current_zone();
  } catch (const std::exception&) {
    zone_ = nullptr;
  }
}

std::chrono::seconds SystemTimeZone::offset_at(std::chrono::sys_seconds t) const {
  if (!zone_) return std::chrono::seconds{0};
  try {
    return static_cast<const date::time_zone*>(zone_)->get_info(t).offset;
  } catch (const std::exception&) {
    return std::chrono::seconds{0};
  }
}

namespace {
std::mutex& zone_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const TimeZone>& zone_slot() {
  static std::shared_ptr<const TimeZone> z;
  return z;
}
}  // namespace

std::shared_ptr<const TimeZone> local_zone() {
  std::lock_guard<std::mutex> l(zone_mutex());
  if (!zone_slot()) zone_slot() = std::make_shared<SystemTimeZone>();
  return zone_slot();
}

void set_local_zone(std::shared_ptr<const TimeZone> zone) {
  std::lock_guard<std::mutex> l(zone_mutex());
  zone_slot() = std::move(zone);
}

}  // namespace vorbellix::core
