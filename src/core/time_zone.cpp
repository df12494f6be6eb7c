/*
 * Reads each offset through localtime_r, which need not load the zone itself, so the constructor
 * calls tzset first.
 */
#include "core/time_zone.hpp"

#include <ctime>

namespace vorbellix::core {

SystemTimeZone::SystemTimeZone() { ::tzset(); }

std::chrono::seconds SystemTimeZone::offset_at(std::chrono::sys_seconds t) const {
  const std::time_t when = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm local{};
  // Fails when the year does not fit std::tm; the offset is then zero, as for UTC.
  if (::localtime_r(&when, &local) == nullptr) return std::chrono::seconds{0};
  return std::chrono::seconds{local.tm_gmtoff};
}

}  // namespace vorbellix::core
