#include "core/time_zone.hpp"

#include <ctime>
#include <mutex>

namespace vorbellix::core {

SystemTimeZone::SystemTimeZone() { ::tzset(); }

std::chrono::seconds SystemTimeZone::offset_at(std::chrono::sys_seconds t) const {
  const std::time_t when = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) return std::chrono::seconds{0};
  return std::chrono::seconds{local.tm_gmtoff};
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
