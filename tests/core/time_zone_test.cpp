/*
 * Sets TZ to one value after another and checks the UTC offset a fresh SystemTimeZone reports in
 * summer and in winter.
 */
#include "core/time_zone.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vorbellix::core {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// TZ for the life of the object, the old value restored afterwards.
class ScopedTz {
 public:
  // An empty optional removes TZ, which differs from setting it to an empty string. The old value
  // is copied because setenv may invalidate the pointer from getenv.
  explicit ScopedTz(std::optional<std::string> value) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    if (value) ::setenv("TZ", value->c_str(), 1);
    else ::unsetenv("TZ");
  }
  // The C library keeps the zone it last read, so tzset makes it read the restored value.
  ~ScopedTz() {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(SystemTimeZone, HonoursTzAsTheCLibraryReadsIt) {
  const sys_seconds summer{seconds{1751371200}};  // 2025-07-01T12:00:00Z
  const sys_seconds winter{seconds{1736942400}};  // 2025-01-15T12:00:00Z
  struct Row {
    const char* name;
    std::optional<std::string> tz;
    seconds summer_offset;
    seconds winter_offset;
  };
  // POSIX offsets count westwards: <+03>-3 is three hours east, and EST5EDT is five hours west in
  // winter.
  const Row rows[] = {
      {"zone name", "Europe/Berlin", hours(2), hours(1)},
      {"zone name with a colon", ":Asia/Kolkata", hours(5) + minutes(30), hours(5) + minutes(30)},
      {"POSIX rule", "EST5EDT,M3.2.0,M11.1.0", -hours(4), -hours(5)},
      {"fixed POSIX offset", "<+03>-3", hours(3), hours(3)},
      {"empty is UTC", "", seconds(0), seconds(0)},
      {"unknown name is UTC", "No/Such_Zone", seconds(0), seconds(0)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ScopedTz tz(r.tz);
    // Built after tz, so it sees the row's value, and destroyed before TZ is restored.
    const SystemTimeZone zone;
    EXPECT_EQ(zone.offset_at(summer), r.summer_offset);
    EXPECT_EQ(zone.offset_at(winter), r.winter_offset);
  }
}

}  // namespace
}  // namespace vorbellix::core
