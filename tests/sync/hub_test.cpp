/*
 * Checks the order in which the settings hub saves to disk, calls its record hook and then emits
 * its event. Each test runs in a temporary home, and the hooks log their calls into locals
 * captured by reference.
 */
#include "sync/hub.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "fakes/temp_home.hpp"
#include "settings/store.hpp"

namespace vorbellix::sync::hub {
namespace {

TEST(SettingsHub, SavesThenRecordsThenAnnounces) {
  testing::TempHome home;
  std::vector<std::string> order;
  std::string event;
  core::json::Json payload;
  Hub hub;
  hub.install(Hooks{
      [&](const settings::Settings& s) {
        order.push_back("record");
        EXPECT_TRUE(s.privacy.telemetry);
        // Finding the file here proves that the save came before the record hook.
        EXPECT_TRUE(std::filesystem::exists(settings::store::settings_path()));
      },
      [&](std::string_view e, const core::json::Json& p) {
        order.push_back("emit");
        event = e;
        payload = p;
      }});
  settings::Settings s = settings::default_settings();
  s.privacy.telemetry = true;
  hub.settings_changed(s);
  EXPECT_EQ(order, (std::vector<std::string>{"record", "emit"}));
  EXPECT_EQ(event, "settings://changed");
  EXPECT_EQ(payload, core::json::Json::parse(R"({"section": "all"})"));
  EXPECT_EQ(settings::store::load_settings(), s);
}

// A hub with nothing installed must still write the file.
TEST(SettingsHub, WithoutHooksItOnlySaves) {
  testing::TempHome home;
  Hub hub;
  hub.settings_changed(settings::default_settings());
  EXPECT_TRUE(std::filesystem::exists(settings::store::settings_path()));
}

}  // namespace
}  // namespace vorbellix::sync::hub
