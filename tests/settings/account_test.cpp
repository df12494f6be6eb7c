/*
 * Checks which account service addresses are accepted and how accounts are switched on once. The
 * first test passes address strings through account_service_base and compares either the returned
 * base or the full refusal text. The second calls switch_on_accounts twice on one Account, so the
 * second result depends on the on_since value left by the first call.
 */
#include "settings/account.hpp"

#include <gtest/gtest.h>

namespace vorbellix::settings {
namespace {

TEST(AccountServiceBase, OnlyHttpsOrLoopbackHttpReceivesTheToken) {
  struct Row {
    const char* url;
    const char* want;  // null: refused
  };
  const Row rows[] = {
      {"https://api.vorbellix.com", "https://api.vorbellix.com"},
      {"https://api.vorbellix.com///", "https://api.vorbellix.com"},
      {"HTTPS://api.example.org:8443/v1/", "HTTPS://api.example.org:8443/v1"},
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123"},
      {"http://localhost:9000/api", "http://localhost:9000/api"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://api.vorbellix.com", nullptr},
      {"http://127.0.0.1.evil.com", nullptr},
      {"http://127.0.0.1@evil.com", nullptr},
      {"https://user@api.vorbellix.com", nullptr},
      {"http://128.0.0.1", nullptr},
      {"ftp://api.vorbellix.com", nullptr},
      {"api.vorbellix.com", nullptr},
      {"", nullptr},
      {"https://", nullptr},
      {"https://api.vorbellix.com/\n", nullptr},
  };
  for (const auto& r : rows) {
    Account a;
    a.api_base_url = r.url;
    auto got = account_service_base(a);
    if (r.want) {
      ASSERT_TRUE(got.has_value()) << r.url << ": " << got.error().message();
      EXPECT_EQ(*got, r.want) << r.url;
    } else {
      ASSERT_FALSE(got.has_value()) << r.url;
      EXPECT_EQ(got.error().message(), std::string("the account service address must be an https address: ") + r.url);
    }
  }
}

TEST(AccountSwitchOn, RunsOnceWhenOnSinceIsAbsent) {
  Account off;
  off.enabled = false;
  off.on_since.reset();
  EXPECT_TRUE(switch_on_accounts(off));
  EXPECT_TRUE(off.enabled);
  EXPECT_EQ(off.on_since, "0.7.4");
  // on_since is set by now, so a user who turns accounts off again stays off.
  off.enabled = false;
  EXPECT_FALSE(switch_on_accounts(off));
  EXPECT_FALSE(off.enabled);
}

}  // namespace
}  // namespace vorbellix::settings
