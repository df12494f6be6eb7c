// Where the providers' services are: the built-in hosts, or a root the environment names (a stand-in
// service on this computer, another https host); an address that would send tokens in the clear to
// another machine is refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "calendar/google.hpp"
#include "calendar/oauth.hpp"
#include "calendar/outlook.hpp"
#include "core/log.hpp"
#include "settings/account.hpp"

namespace vorbellix::calendar {
namespace {

constexpr const char* kName = "VX_CALENDAR_TEST_ROOT";

std::optional<std::string> root_for(const char* value) {
  if (value) ::setenv(kName, value, 1);
  else ::unsetenv(kName);
  auto root = settings::service_root_from_env(kName);
  ::unsetenv(kName);
  return root;
}

TEST(ServiceRoots, WhatTheEnvironmentMayName) {
  struct Row {
    const char* value;
    std::optional<std::string> root;
  };
  const Row rows[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"  \t", std::nullopt},
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123"},
      {" http://localhost:8123/ ", "http://localhost:8123"},
      {"http://[::1]:8123//", "http://[::1]:8123"},
      {"https://calendar.example.com/google", "https://calendar.example.com/google"},
      {"http://calendar.example.com", std::nullopt},
      {"http://127.0.0.1.example.com", std::nullopt},
      {"ftp://127.0.0.1", std::nullopt},
      {"127.0.0.1:8123", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(root_for(row.value), row.root) << (row.value ? row.value : "(unset)");
}

// The root is read at each request (every dictation with a cloud engine); where it points is said once
// per value, not at every read.
TEST(ServiceRoots, WhereTheRootPointsIsSaidOncePerValue) {
  core::log::Capture log;
  const char* values[] = {"http://127.0.0.1:8301", "http://127.0.0.1:8301", "http://127.0.0.1:8302",
                          "http://refused.example.com", "http://refused.example.com"};
  for (const char* value : values) (void)root_for(value);
  std::size_t named = 0;
  std::size_t refused = 0;
  for (const auto& r : log.records()) {
    if (!r.message.starts_with(kName)) continue;
    if (r.level == core::log::Level::Info) ++named;
    if (r.level == core::log::Level::Warn) ++refused;
  }
  EXPECT_EQ(named, 2u);
  EXPECT_EQ(refused, 1u);
}

TEST(ServiceRoots, EachProviderUnderItsRootOrBuiltIn) {
  ::unsetenv("VX_GOOGLE_BASE");
  ::unsetenv("VX_MICROSOFT_BASE");
  EXPECT_EQ(google::configured_endpoints().token, google::builtin_endpoints().token);
  EXPECT_EQ(outlook::configured_endpoints().graph, outlook::builtin_endpoints().graph);

  ::setenv("VX_GOOGLE_BASE", "http://127.0.0.1:9001/", 1);
  ::setenv("VX_MICROSOFT_BASE", "http://127.0.0.1:9002", 1);
  const auto g = google::configured_endpoints();
  const auto m = outlook::configured_endpoints();
  ::unsetenv("VX_GOOGLE_BASE");
  ::unsetenv("VX_MICROSOFT_BASE");
  EXPECT_EQ(g.auth, "http://127.0.0.1:9001/o/oauth2/v2/auth");
  EXPECT_EQ(g.api, "http://127.0.0.1:9001/calendar/v3");
  EXPECT_EQ(m.authorize, "http://127.0.0.1:9002/common/oauth2/v2.0/authorize");
  EXPECT_EQ(m.graph, "http://127.0.0.1:9002/v1.0");
}

}  // namespace
}  // namespace vorbellix::calendar
