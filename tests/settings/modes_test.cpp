/*
 * Pins the built-in list of modes and the rules by which pick_mode chooses one for an application
 * and a window title. One test reads shipped_modes() directly; the other runs a table whose rows
 * give a list, an optional bundle id, an optional title and the id expected. The list is tried
 * from the front, so the order of modes in a row is part of what it tests.
 */
#include "settings/modes.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "settings/settings.hpp"

namespace vorbellix::settings {
namespace {

// Everything but the id and the matcher stays empty, so only these and the place in the list can
// decide a row.
Mode bundle(std::string id, std::vector<std::string> values) {
  return Mode{std::move(id), "", Matcher{Matcher::BundleId{std::move(values)}}, "", {}, {}, {}};
}
Mode title(std::string id, std::string pattern) {
  return Mode{std::move(id), "", Matcher{Matcher::WindowTitle{std::move(pattern)}}, "", {}, {}, {}};
}
Mode fallback(std::string id) { return Mode{std::move(id), "", Matcher{Matcher::Fallback{}}, "", {}, {}, {}}; }

TEST(ShippedModes, FiveModesInOrder) {
  const auto modes = shipped_modes();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"code", "code"}, {"terminal", "technical"}, {"slack", "casual"}, {"mail", "professional_email"},
      {"default", "clean"}};
  // A wrong count stops the test here, because the loop indexes both lists by the size of want.
  ASSERT_EQ(modes.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(modes[i].id, want[i].first);
    EXPECT_EQ(modes[i].polish_prompt_id, want[i].second);
    EXPECT_FALSE(modes[i].language || modes[i].injection_strategy || modes[i].polish);
  }
  EXPECT_EQ(modes[1].name, "Terminal & Claude Code");
  EXPECT_EQ(std::get<Matcher::BundleId>(modes[0].match.kind).values.front(), "com.microsoft.VSCode");
  EXPECT_EQ(std::get<Matcher::BundleId>(modes[0].match.kind).values.back(), "com.panic.Nova");
  EXPECT_EQ(modes[4].match, Matcher{Matcher::Fallback{}});
  EXPECT_EQ(core::json::compact(write_json(modes[4].match)), R"({"type":"fallback"})");
}

TEST(PickMode, RulesOfChoosingAMode) {
  using Opt = std::optional<std::string_view>;
  struct Row {
    const char* name;
    std::vector<Mode> modes;
    Opt bundle_id;
    Opt window_title;
    const char* want;  // id of the chosen mode; null for none
  };
  const auto shipped = shipped_modes();
  // Bundle ids fold ASCII letters only: COM.APPLE.MAIL equals com.apple.mail, but É and é differ,
  // so com.ÉDIT misses com.édit and the row ends at f. Title patterns fold more widely, so ÄRGER
  // finds ärger. A pattern that does not compile is searched for as plain text, which is how
  // [unclosed finds [UNCLOSED.
  const Row rows[] = {
      {"bundle id in capitals", shipped, "COM.APPLE.MAIL", {}, "mail"},
      {"unnamed application takes the fallback", shipped, "org.example.app", "x", "default"},
      {"terminal", shipped, "com.googlecode.iterm2", {}, "terminal"},
      {"no bundle id passes the bundle modes over", shipped, {}, {}, "default"},
      {"only case of ASCII letters is folded", {bundle("a", {"com.ÉDIT"}), fallback("f")}, "com.édit", {}, "f"},
      {"none applies: the last mode", {bundle("only", {"com.other"})}, "com.apple.mail", {}, "only"},
      {"empty list: none", {}, "com.apple.mail", "t", nullptr},
      {"modes after the first fallback are never reached", {fallback("f1"), bundle("m", {"com.apple.mail"})},
       "com.apple.mail", {}, "f1"},
      {"pattern ignores case, matches anywhere", {title("jira", "Jira"), fallback("f")}, {}, "PROJ-1 - jira board",
       "jira"},
      {"pattern trimmed", {title("jira", "  Jira\t"), fallback("f")}, {}, "my jira", "jira"},
      {"regular expression", {title("ticket", R"(^[A-Z]+-\d+)"), fallback("f")}, {}, "abc-12 fix", "ticket"},
      {"broken pattern is looked for as text", {title("lit", "[unclosed"), fallback("f")}, {}, "A [UNCLOSED bracket",
       "lit"},
      {"broken pattern not in the title", {title("lit", "[unclosed"), fallback("f")}, {}, "closed", "f"},
      {"blank pattern matches nothing", {title("blank", "   "), fallback("f")}, {}, "   ", "f"},
      {"no title passes the title modes over", {title("t", "x"), fallback("f")}, "com.x", {}, "f"},
      {"pattern case folding beyond ASCII", {title("u", "ÄRGER"), fallback("f")}, {}, "kein ärger", "u"},
      {"runaway pattern gives up rather than hangs", {title("slow", "(a+)+$"), fallback("f")}, {},
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!", "f"},
  };
  for (const auto& r : rows) {
    const Mode* got = pick_mode(r.modes, r.bundle_id, r.window_title);
    // Null is expected for the empty list alone; when there are modes but none applies, the last
    // one is chosen.
    if (!r.want) {
      EXPECT_EQ(got, nullptr) << r.name;
    } else {
      ASSERT_NE(got, nullptr) << r.name;
      EXPECT_EQ(got->id, r.want) << r.name;
    }
  }
}

}  // namespace
}  // namespace vorbellix::settings
