#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.hpp"
#include "meeting/fixture.hpp"
#include "meeting/session/startup_recovery.hpp"

namespace vorbellix::meeting::testing {
namespace {

using core::log::Level;

// Takes every word that is one of the terms out; the words left are joined by single spaces.
std::string strip_terms(std::string_view text, std::span<const std::string> terms) {
  std::vector<std::string> words, kept;
  std::string w;
  for (char c : std::string(text) + " ") {
    if (c == ' ') {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  bool any = false;
  for (const auto& word : words) {
    if (std::find(terms.begin(), terms.end(), word) != terms.end()) any = true;
    else kept.push_back(word);
  }
  if (!any) return std::string(text);
  std::string out;
  for (const auto& k : kept) out += (out.empty() ? "" : " ") + k;
  return out;
}

class Echo : public MeetingsFixture {
 protected:
  void SetUp() override {
    MeetingsFixture::SetUp();
    add({kA, "ready"});
    add({kB, "ready"});
    add({kC, "ready"});
    settings_.dictionary.terms = {{"Figma", {}}, {"Kubernetes", {}}};
  }
  struct Line {
    std::string text;
    std::int64_t start;
    std::int64_t end;
    bool operator==(const Line&) const = default;
  };
  std::optional<Line> line(std::int64_t id) {
    auto row = db::query_one(conn(), "SELECT text, start_ms, end_ms FROM segments WHERE id = ?1", {id},
                             [](const db::Row& r) { return Line{*r.get<std::string>(0), *r.get<std::int64_t>(1),
                                                                *r.get<std::int64_t>(2)}; });
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }
  settings::Settings settings_;
};

TEST_F(Echo, EchoedLinesAreRewrittenOrDeletedAndEditedOnesLeftAlone) {
  const auto rewritten = add_line(kA, "Figma let us ship it", 100, 900);
  const auto only_echo = add_line(kB, "Figma Kubernetes", 1000, 1500);
  const auto edited = add_line(kC, "Figma Kubernetes", 0, 400, "Figma Kubernetes");
  const auto clean = add_line(kC, "nothing to see", 500, 800);
  core::log::Capture cap;
  session::remove_dictionary_echo(meetings_db(), settings_, strip_terms);
  EXPECT_EQ(line(rewritten), (Line{"let us ship it", 100, 900}));
  EXPECT_EQ(line(only_echo), std::nullopt);
  EXPECT_EQ(line(edited), (Line{"Figma Kubernetes", 0, 400}));
  EXPECT_EQ(line(clean), (Line{"nothing to see", 500, 800}));
  std::vector<std::string> lines;
  for (const auto& r : cap.of("vorbellix_lib::meeting::session")) lines.push_back(r.message);
  EXPECT_EQ(lines, std::vector<std::string>{"dictionary echo taken out of 2 stored meetings"});
}

TEST_F(Echo, NoEchoChangesNothingAndLogsNothing) {
  const auto a = add_line(kA, "Figma let us ship it", 100, 900);
  core::log::Capture cap;
  session::remove_dictionary_echo(meetings_db(), settings_, [](std::string_view t, std::span<const std::string>) {
    return std::string(t);
  });
  EXPECT_EQ(line(a), (Line{"Figma let us ship it", 100, 900}));
  EXPECT_TRUE(cap.records().empty());
}

TEST_F(Echo, TheTermsAreTheDictionarysWhileItIsOn) {
  struct Case {
    const char* name;
    bool enabled;
    std::vector<std::string> terms;
  };
  const std::vector<Case> cases = {
      {"dictionary on", true, {"Figma", "Kubernetes"}},
      {"dictionary off", false, {}},
  };
  add_line(kA, "text", 0, 1);
  for (const Case& c : cases) {
    settings_.dictionary.enabled = c.enabled;
    std::vector<std::string> seen;
    session::remove_dictionary_echo(meetings_db(), settings_, [&](std::string_view t, std::span<const std::string> terms) {
      seen.assign(terms.begin(), terms.end());
      return std::string(t);
    });
    EXPECT_EQ(seen, c.terms) << c.name;
  }
}

TEST_F(Echo, AFailedUpdateStopsThePassBeforeAnyDelete) {
  const auto first = add_line(kA, "Figma let us ship it", 100, 900);
  const auto doomed = add_line(kB, "Kubernetes", 1000, 1500);
  const auto failing = add_line(kC, "Figma boom", 0, 400);
  const auto after = add_line(kC, "Figma later", 500, 800);
  ASSERT_TRUE(conn().exec("CREATE TRIGGER no_boom BEFORE UPDATE ON segments WHEN new.text = 'boom' "
                          "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;"));
  core::log::Capture cap;
  session::remove_dictionary_echo(meetings_db(), settings_, strip_terms);
  EXPECT_EQ(line(first), (Line{"let us ship it", 100, 900}));
  EXPECT_EQ(line(doomed), (Line{"Kubernetes", 1000, 1500}));
  EXPECT_EQ(line(failing), (Line{"Figma boom", 0, 400}));
  EXPECT_EQ(line(after), (Line{"Figma later", 500, 800}));
  EXPECT_TRUE(cap.contains(Level::Warn, "dictionary echo in stored meetings: meetings database: disk is full"));
  EXPECT_FALSE(cap.contains(Level::Info, "dictionary echo taken out of 3 stored meetings"));
}

TEST_F(Echo, AnUnreadableTableIsLogged) {
  // Opened first: the open would make the table again.
  ASSERT_TRUE(store::db(meetings_db()));
  ASSERT_TRUE(conn().exec("DROP TABLE segments;"));
  core::log::Capture cap;
  session::remove_dictionary_echo(meetings_db(), settings_, strip_terms);
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].level, Level::Warn);
  EXPECT_TRUE(cap.records()[0].message.starts_with("dictionary echo in stored meetings: meetings database: "));
}

}  // namespace
}  // namespace vorbellix::meeting::testing
