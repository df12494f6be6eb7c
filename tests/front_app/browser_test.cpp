/*
 * Checks how helper ids are reduced to their browser's bundle id and how meeting links are split
 * and normalized.
 */
#include "front_app/browser.hpp"

#include <gtest/gtest.h>

namespace vorbellix::front_app {
namespace {

TEST(Browser, Identifiers) {
  EXPECT_EQ(browser_bundle_id("com.google.Chrome.helper.Renderer"), "com.google.Chrome");
  EXPECT_EQ(browser_bundle_id("com.google.Chrome.app.abcdef"), "com.google.Chrome");
  // Nothing stands before `.app.` here, so no browser is found even though a known id follows.
  EXPECT_EQ(browser_bundle_id(".app.com.google.chrome"), std::nullopt);
  EXPECT_EQ(browser_bundle_id("com.apple.Safari"), "com.apple.Safari");
  EXPECT_EQ(browser_bundle_id("us.zoom.xos"), std::nullopt);
  EXPECT_EQ(strip_helper_suffix("com.x.helperx"), "com.x.helperx");
  EXPECT_EQ(strip_helper_suffix("com.x.Helper"), "com.x");
}

TEST(Browser, Links) {
  const auto link = parse_meeting_link("  HTTPS://user:pw@Meet.Example.COM:443/Abc-Def?x=1#y ");
  ASSERT_TRUE(link.has_value());
  // User, port, query and fragment are dropped and the host is lowercased, while the path keeps
  // its case; the flag is true for https only.
  EXPECT_EQ(*link, (MeetingLink{"meet.example.com", "/Abc-Def", true}));
  EXPECT_EQ(parse_meeting_link("ftp://example.com/x"), std::nullopt);
  EXPECT_EQ(parse_meeting_link("example.com\\room"), (MeetingLink{"example.com", "/room", false}));
  EXPECT_EQ(parse_meeting_link("http://localhost:8080/x"), std::nullopt);
  EXPECT_EQ(parse_meeting_link("http://example.com../a"), (MeetingLink{"example.com", "/a", false}));
  EXPECT_EQ(parse_meeting_link("https://example.com?q"), (MeetingLink{"example.com", "", true}));
}

}  // namespace
}  // namespace vorbellix::front_app
