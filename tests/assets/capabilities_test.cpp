/*
 * Checks what a page may do from which window: the table of shell operations, the patterns for
 * opening URLs, the gate for the application's own commands and the navigation rules. Most tests
 * build an AccessTable, pair a window label with a page address in a Caller, and compare the
 * answer as text through `outcome`. Refusal messages are compared word for word, so a change of
 * wording fails here just as a change of grant does. The last two tests drive the pattern matchers
 * directly, without a table.
 */
#include "assets/capabilities.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "assets/windows.hpp"

namespace vorbellix::assets::capabilities {
namespace {

// The page address used wherever a test is about the window or the operation, so that the origin
// check passes and cannot be the cause of a refusal.
constexpr std::string_view kPage = "app://localhost/index.html";

// The label fills the first two fields of Caller alike; the tests never tell them apart. Leaving
// out the address means the call comes from one of the application's own pages.
Caller in(std::string_view window, std::string_view url = kPage) { return Caller{window, window, url}; }

// Folds success and refusal into one string, so a table row can hold either "ok" or the full
// message and needs no separate flag.
std::string outcome(const core::Result<void, Refusal>& r) { return r ? "ok" : r.error().message(); }

TEST(AccessTable, Shape) {
  const auto t = AccessTable::build(true);
  // There are 115 keys but 119 rules, because the four `event|` keys carry two rules each and the
  // other 111 carry one: 111 + 4 * 2 = 119. A new grant moves both numbers and the count of its
  // group below.
  EXPECT_EQ(t.allowed().size(), 115u);
  EXPECT_EQ(t.rule_count(), 119u);
  EXPECT_TRUE(t.denied().empty());
  // No operation has a scope of its own; the one restriction on arguments is the global `opener`
  // scope checked next.
  EXPECT_TRUE(t.operation_scopes().empty());
  ASSERT_EQ(t.global_scopes().size(), 1u);
  const auto& opener = t.global_scopes().at("opener");
  // Comparing the dump fixes the order of the patterns as well as their content.
  EXPECT_EQ(Json(opener.allow).dump(), R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_TRUE(opener.deny.empty());

  std::map<std::string, std::size_t> per_group;
  for (const auto& [key, rules] : t.allowed()) {
    // The group is the part of the key before the bar: `window|set_size` counts towards "window".
    ++per_group[key.substr(0, key.find('|'))];
    EXPECT_EQ(rules.size(), key.starts_with("event|") ? 2u : 1u) << key;
    for (const Rule& r : rules) {
      EXPECT_EQ(r.origin, Origin::Local) << key;
      // Must be an ASSERT, since the next three lines index the list and would read past a shorter
      // one.
      ASSERT_EQ(r.windows.size(), 3u) << key;
      // The windows are named by plain labels without wildcards, in alphabetical order, and the
      // order is part of the check.
      EXPECT_EQ(r.windows[0].pattern(), "hud");
      EXPECT_EQ(r.windows[1].pattern(), "main");
      EXPECT_EQ(r.windows[2].pattern(), "scratchpad");
      EXPECT_TRUE(r.webviews.empty()) << key;
      // A rule with a scope would be limited by its arguments. URL limits sit in the table's
      // global scopes instead, so every rule here is expected to have none.
      EXPECT_FALSE(r.scope.has_value()) << key;
    }
  }
  // These counts add up to the 115 keys above. Comparing whole maps also catches a group that is
  // new or has vanished, which a lookup by name would miss.
  const std::map<std::string, std::size_t> expected = {
      {"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22}, {"path", 8}, {"resources", 1}, {"tray", 12},
      {"webview", 4}, {"window", 33}, {"opener", 2}, {"dialog", 1}, {"store", 14}, {"log", 1},
  };
  EXPECT_EQ(per_group, expected);
}

// The developer tools toggle is the one key that separates the two tables, hence 114 against 115.
// In a release table it is refused with the same message as an operation that was never granted.
TEST(AccessTable, DeveloperToolsOnlyInDebugBuilds) {
  const auto release = AccessTable::build(false);
  EXPECT_EQ(release.allowed().size(), 114u);
  EXPECT_EQ(outcome(release.check("webview|internal_toggle_devtools", in("main"))),
            "operation `webview|internal_toggle_devtools` is not allowed in window `main`");
  EXPECT_EQ(outcome(AccessTable::build(true).check("webview|internal_toggle_devtools", in("main"))), "ok");
  // Without an argument, build follows the kind of build the test itself was compiled as, so this
  // line holds in both.
  EXPECT_EQ(AccessTable::build().allowed().contains("webview|internal_toggle_devtools"), kDebugBuild);
}

// Runs single calls through the table, first granted ones, then operations left out of it, then
// unknown windows, then foreign pages.
TEST(AccessTable, ByWindowAndOrigin) {
  const auto t = AccessTable::build(true);
  struct Row {
    std::string name, key, window, url, expected;
  };
  const std::vector<Row> rows = {
      {"hud sets its size", "window|set_size", "hud", std::string(kPage), "ok"},
      {"scratchpad starts a drag", "window|start_dragging", "scratchpad", "app://localhost/scratchpad.html", "ok"},
      {"main toggles maximise", "window|internal_toggle_maximize", "main", std::string(kPage), "ok"},
      {"main listens", "event|listen", "main", std::string(kPage), "ok"},
      {"hud ends a listening", "event|unlisten", "hud", "app://localhost/hud.html", "ok"},
      {"scratchpad reads its outer size", "window|outer_size", "scratchpad", std::string(kPage), "ok"},
      {"main saves a store", "store|save", "main", std::string(kPage), "ok"},
      {"main writes a log record", "log|log", "main", std::string(kPage), "ok"},
      {"main shows a save dialog", "dialog|save", "main", std::string(kPage), "ok"},
      {"main opens a URL", "opener|open_url", "main", std::string(kPage), "ok"},
      {"close refused", "window|close", "main", std::string(kPage), "operation `window|close` is not allowed in window `main`"},
      {"minimise refused", "window|minimize", "hud", std::string(kPage), "operation `window|minimize` is not allowed in window `hud`"},
      {"focus refused", "window|set_focus", "scratchpad", std::string(kPage),
       "operation `window|set_focus` is not allowed in window `scratchpad`"},
      {"retitle refused", "window|set_title", "main", std::string(kPage), "operation `window|set_title` is not allowed in window `main`"},
      {"open dialog refused", "dialog|open", "main", std::string(kPage), "operation `dialog|open` is not allowed in window `main`"},
      {"message dialog refused", "dialog|message", "main", std::string(kPage),
       "operation `dialog|message` is not allowed in window `main`"},
      {"open a file path refused", "opener|open_path", "main", std::string(kPage),
       "operation `opener|open_path` is not allowed in window `main`"},
      {"launch at login refused", "autostart|enable", "main", std::string(kPage),
       "operation `autostart|enable` is not allowed in window `main`"},
      {"deep links refused", "deep-link|get_current", "main", std::string(kPage),
       "operation `deep-link|get_current` is not allowed in window `main`"},
      {"updater refused", "updater|check", "main", std::string(kPage), "operation `updater|check` is not allowed in window `main`"},
      {"unknown window", "window|set_size", "settings", std::string(kPage),
       "operation `window|set_size` is not allowed in window `settings`"},
      {"unknown window that a glob would catch", "event|listen", "main2", std::string(kPage),
       "operation `event|listen` is not allowed in window `main2`"},
      {"empty window label", "event|listen", "", std::string(kPage), "operation `event|listen` is not allowed in window ``"},
      {"remote page in main", "event|listen", "main", "https://example.com/",
       "operation `event|listen` is not allowed from a page outside the application"},
      {"remote page in an unknown window", "window|show", "popup", "https://example.com/",
       "operation `window|show` is not allowed from a page outside the application"},
      {"own scheme on another host", "event|listen", "main", "app://evil.example/index.html",
       "operation `event|listen` is not allowed from a page outside the application"},
      {"own scheme with user info", "event|listen", "main", "app://x@localhost/",
       "operation `event|listen` is not allowed from a page outside the application"},
      {"file page", "event|listen", "main", "file:///tmp/index.html",
       "operation `event|listen` is not allowed from a page outside the application"},
      {"development server", "event|listen", "main", "http://localhost:1420/",
       "operation `event|listen` is not allowed from a page outside the application"},
  };
  for (const auto& row : rows) {
    // The row name is printed on failure because several rows share the same key and window.
    EXPECT_EQ(outcome(t.check(row.key, Caller{row.window, row.window, row.url})), row.expected) << row.name;
  }
}

// Ties the grants to the window list in windows.hpp: a label added to kLabels but not to the rules
// fails here for each key. The two refusals check that no single key is looser than the rest about
// windows or origin.
TEST(AccessTable, EveryGrantForEveryWindowAlike) {
  const auto t = AccessTable::build(true);
  for (const auto& [key, rules] : t.allowed()) {
    for (const auto label : windows::kLabels) EXPECT_TRUE(t.check(key, in(label))) << key << " in " << label;
    EXPECT_FALSE(t.check(key, in("other"))) << key;
    EXPECT_FALSE(t.check(key, in("main", "https://example.com/"))) << key;
  }
}

// Covers the address argument of opening a URL, a separate question from whether the window may
// call the operation at all.
TEST(AccessTable, UrlOpenerScope) {
  const auto t = AccessTable::build(true);
  const std::vector<std::pair<std::string, bool>> rows = {
      {"https://ollama.com/download", true},
      {"http://localhost:11434/", true},
      {"mailto:help@example.com", true},
      {"tel:+441234567", true},
      {"https://", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"HTTPS://example.com/", true},
      {"MailTo:help@example.com", true},
      {"JavaScript:alert(1)", false},
      {"FILE:///etc/passwd", false},
      {" https://example.com/", false},
      {"vorbellix://auth", false},
      {"", false},
  };
  for (const auto& [address, admitted] : rows) {
    const auto r = t.check_open_url(address);
    EXPECT_EQ(r.has_value(), admitted) << address;
    if (!r) {
      // The message repeats the address exactly as given, with its case and spaces. For the empty
      // address it ends in a space.
      EXPECT_EQ(r.error().message(), "Not allowed to open url " + address);
    }
  }
}

// admit_call answers for two kinds of name. `get_settings` is judged by page and window alone and
// refused with the word "command", while `window|close` is passed to the table and refused with
// the word "operation".
TEST(AdmitCall, OwnCommandsOnlyFromOwnPagesInKnownWindows) {
  const auto t = AccessTable::build(true);
  struct Row {
    std::string name, call, window, url, expected;
  };
  // As in the table, the page is judged first: "popup" showing a remote page gets the page
  // message. An empty address counts as a page outside the application.
  const std::vector<Row> rows = {
      {"main", "get_settings", "main", std::string(kPage), "ok"},
      {"hud", "get_settings", "hud", "app://localhost/hud.html", "ok"},
      {"scratchpad", "get_settings", "scratchpad", "app://localhost/scratchpad.html", "ok"},
      {"unknown window", "get_settings", "popup", std::string(kPage), "command `get_settings` is not allowed in window `popup`"},
      {"remote page", "get_settings", "main", "https://example.com/",
       "command `get_settings` is not allowed from a page outside the application"},
      {"remote page, unknown window", "get_settings", "popup", "http://127.0.0.1:8000/",
       "command `get_settings` is not allowed from a page outside the application"},
      {"no page address", "get_settings", "main", "", "command `get_settings` is not allowed from a page outside the application"},
      {"shell operation goes to the table", "window|set_size", "hud", std::string(kPage), "ok"},
      {"shell operation refused by the table", "window|close", "hud", std::string(kPage),
       "operation `window|close` is not allowed in window `hud`"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(admit_call(t, row.call, Caller{row.window, row.window, row.url})), row.expected) << row.name;
  }
}

TEST(Navigation, OnlyTheApplicationsOwnPages) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"app://localhost/index.html", "ok"},
      {"app://localhost/settings/general", "ok"},
      {"APP://LOCALHOST/hud.html", "ok"},
      {"https://example.com/", "navigation to https://example.com/ is not allowed"},
      {"app://example.com/", "navigation to app://example.com/ is not allowed"},
      {"app://localhost:8080/", "navigation to app://localhost:8080/ is not allowed"},
      {"file:///etc/passwd", "navigation to file:///etc/passwd is not allowed"},
      {"about:blank", "navigation to about:blank is not allowed"},
      {"data:text/html,x", "navigation to data:text/html,x is not allowed"},
  };
  for (const auto& [address, expected] : rows) EXPECT_EQ(outcome(check_navigation(address)), expected) << address;
  // New windows are refused even for the application's own pages, unlike navigation, which would
  // accept this very address.
  EXPECT_EQ(outcome(check_new_window("app://localhost/index.html")),
            "opening a new window for app://localhost/index.html is not allowed");
  EXPECT_EQ(outcome(check_new_window("https://example.com/")), "opening a new window for https://example.com/ is not allowed");
}

// Glob is the matcher for window labels. It must cover the whole text and respects case, so "main"
// matches neither "main2" nor "Main". A bad pattern is an error from compile, before any match is
// tried.
TEST(Glob, CompileAndMatch) {
  EXPECT_FALSE(Glob::compile("ma[in").has_value());
  EXPECT_EQ(Glob::compile("ma[in").error().message(), "invalid glob pattern `ma[in`: unclosed `[`");
  const std::vector<std::tuple<std::string, std::string, bool>> rows = {
      {"main", "main", true},   {"main", "main2", false}, {"main", "Main", false}, {"m*", "main", true},
      {"m?in", "main", true},   {"[hm]*", "hud", true},   {"[!h]*", "hud", false}, {"*", "", true},
  };
  for (const auto& [pattern, text, expected] : rows) {
    const auto g = Glob::compile(pattern);
    // Must stop the test here, since the next line dereferences the compiled glob.
    ASSERT_TRUE(g.has_value()) << pattern;
    EXPECT_EQ(g->matches(text), expected) << pattern << " ~ " << text;
  }
}

// This matcher is tried with `*` as its wildcard. Matching "a*c" against "abcbc" needs a second
// try: the first "c" leaves "bc" unread, so the star has to widen until the last "c" ends the
// text. "tel:*" fails on "te" because the fixed part is longer than the text.
TEST(WildcardMatch, Stars) {
  const std::vector<std::tuple<std::string, std::string, bool>> rows = {
      {"https://*", "https://a/b", true}, {"https://*", "http://a", false}, {"*", "", true},
      {"a*b*c", "aXbYc", true},          {"a*b*c", "aXbY", false},         {"a*c", "abcbc", true},
      {"tel:*", "tel:", true},           {"tel:*", "te", false},           {"a?", "a?", true},
  };
  for (const auto& [pattern, text, expected] : rows) {
    EXPECT_EQ(wildcard_match(pattern, text), expected) << pattern << " ~ " << text;
  }
}

}  // namespace
}  // namespace vorbellix::assets::capabilities
