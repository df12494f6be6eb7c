// The dictionary suggestion commands over a real history.sqlite: the tally and its ranking, the
// dictionary that already covers a pair, accepting and dismissing.
#include "commands/dictionary.hpp"

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "db/query.hpp"
#include "fakes/temp_home.hpp"
#include "settings/settings.hpp"

namespace vorbellix::commands::dictionary_commands {
namespace {

using core::json::Json;

// Holds the state the commands work on: settings, history, clock and two counters. Every run()
// wraps that same state in a new Services, so what one call changes is there for the next call of
// the test, while gtest builds a new fixture for each test.
class DictionaryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixed so that the time stored with a dismissal can be compared as text: 1'797'400'000'123 ms
    // after the epoch is 2026-12-16T05:46:40.123 UTC.
    clock_->set_ms(1'797'400'000'123);
    auto conn = history::db::open(home_.app_dir());
    ASSERT_TRUE(conn) << conn.error().message();
    if (auto g = history_.lock()) **g = history::HistoryDb{{}, std::move(*conn)};
  }

  Services services() {
    return Services{settings::RunningSettings{tree_, [this](const settings::Settings&) { ++saves_; }}, history_,
                    [this] { ++announced_; }, *clock_};
  }
  // Writes straight to the table, so a test can store text that is not JSON. An absent
  // `corrections` is stored as NULL, a different case from a row whose text cannot be parsed.
  void add_row(std::string created_at, std::optional<std::string> corrections) {
    auto g = history_.lock();
    ASSERT_TRUE(db::execute((**g)->conn, "INSERT INTO entries (created_at, raw_text, corrections) VALUES (?1, 'x', ?2)",
                            {created_at, corrections ? db::Arg(*corrections) : db::Arg(std::nullopt)}));
  }
  platform::PageAnswer run(PageAnswer (*command)(Services&, const Json&), Json args = Json::object()) {
    Services svc = services();
    return command(svc, args);
  }
  // text() builds the success side of an answer and message() the error side, so one EXPECT_EQ
  // checks both the outcome and its exact wording.
  static platform::PageAnswer text(std::string json) { return platform::JsonText{std::move(json)}; }
  static platform::PageAnswer message(std::string m) { return std::unexpected(std::move(m)); }

  // Declared before history_ and so destroyed after it: the database connection goes first, then
  // the home it was opened in.
  vorbellix::testing::TempHome home_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  core::Guarded<settings::Settings> tree_{"settings", settings::default_settings()};
  history::HistoryLock history_{"history"};
  int saves_ = 0;
  int announced_ = 0;
};

// A pair is offered when a sighting is marked strong or when at least two rows hold it. The higher
// count comes first, then the later last sighting.
TEST_F(DictionaryCommands, SuggestionsAreTalliedAndRanked) {
  add_row("2026-12-01T10:00:00+00:00", R"([{"from":"kubernetis","to":"Kubernetes"}])");
  // Two spellings of one pair in a single row count once: the three sightings lie in two rows, so
  // `seen` is 2. The spelling offered, "Kubernetis", is the first one in the newest row.
  add_row("2026-12-02T10:00:00+00:00", R"([{"from":"Kubernetis","to":"Kubernetes"},{"from":"kubernetis","to":"Kubernetes"}])");
  // `strong` lets a pair through on a single sighting, unlike the weak jenkens row below.
  add_row("2026-12-03T10:00:00+00:00", R"([{"from":"postgress","to":"Postgres","strong":true}])");
  add_row("2026-12-03T10:00:00+00:00", R"([{"from":"jenkens","to":"jenkins"}])");  // weak, seen once
  // Unreadable text costs only its own row; the rest of the tally goes on.
  add_row("2026-12-04T10:00:00+00:00", "not json");
  add_row("2026-12-04T11:00:00+00:00", R"([{"from":"ёлка","to":"Елка"}])");
  add_row("2026-12-04T12:00:00+00:00", R"([{"from":"елка","to":"Елка"},{"from":"missing to"}])");
  // The two grafanna rows differ only in the case of `to`, which keeps them apart as two pairs.
  // Each is weak and seen once, so neither is offered; counted together they would reach 2.
  add_row("2026-12-05T10:00:00+00:00", R"([{"from":"grafanna","to":"Grafana"}])");
  add_row("2026-12-05T10:00:00+00:00", R"([{"from":"grafanna","to":"grafana"}])");
  // dokker and dokku tie on count and on date, so they pin down how such a tie is ordered: dokker
  // first.
  add_row("2026-12-06T10:00:00+00:00", R"([{"from":"dokker","to":"Docker","strong":true}])");
  add_row("2026-12-06T10:00:00+00:00", R"([{"from":"dokku","to":"Dokku","strong":true}])");
  add_row("2026-12-07T10:00:00+00:00", std::nullopt);

  EXPECT_EQ(run(dictionary_suggestions),
            text(R"([{"from":"Kubernetis","to":"Kubernetes","seen":2,"last_seen":"2026-12-02T10:00:00+00:00"},)"
                 R"({"from":"dokker","to":"Docker","seen":1,"last_seen":"2026-12-06T10:00:00+00:00"},)"
                 R"({"from":"dokku","to":"Dokku","seen":1,"last_seen":"2026-12-06T10:00:00+00:00"},)"
                 R"({"from":"postgress","to":"Postgres","seen":1,"last_seen":"2026-12-03T10:00:00+00:00"}])"))
      << "the ёлка row holds a correction without `to`, so only one sighting of that pair counts";
}

TEST_F(DictionaryCommands, OnlyTheNewest500CorrectedRowsAreRead) {
  add_row("2026-11-01T10:00:00+00:00", R"([{"from":"oldest","to":"Oldest","strong":true}])");
  // Each pass adds exactly one corrected row: an odd `i` adds it directly, an even `i` adds a NULL
  // row and then the corrected one. That makes 500 corrected rows and 250 without corrections, all
  // newer than the "oldest" row.
  for (int i = 0; i < 500; ++i) {
    add_row("2026-12-01T10:00:00+00:00", i % 2 ? std::optional<std::string>(R"([{"from":"grafanna","to":"Grafana"}])")
                                               : std::optional<std::string>(std::nullopt));
    if (i % 2) continue;
    add_row("2026-12-01T10:00:00+00:00", R"([{"from":"grafanna","to":"Grafana"}])");
  }
  // "oldest" is strong, so it would be listed if it were read at all. Its absence shows the limit,
  // and the count of 500 shows that the NULL rows used up none of it.
  EXPECT_EQ(run(dictionary_suggestions),
            text(R"([{"from":"grafanna","to":"Grafana","seen":500,"last_seen":"2026-12-01T10:00:00+00:00"}])"))
      << "rows without corrections do not take a place among the 500; the oldest corrected row is the 501st";
}

TEST_F(DictionaryCommands, TheDictionaryAndDismissalsHideSuggestions) {
  // Strong, so that one sighting is enough and a row of the table below can hide the pair only
  // through the settings.
  const std::string pair = R"([{"from":"kubernetis","to":"Kubernetes","strong":true}])";
  add_row("2026-12-01T10:00:00+00:00", pair);
  const std::string shown = R"([{"from":"kubernetis","to":"Kubernetes","seen":1,"last_seen":"2026-12-01T10:00:00+00:00"}])";
  struct Row {
    const char* name;
    void (*change)(settings::Dictionary&);
    bool shown;
  };
  // Upper and lower case matter when a term is compared with `to`, but not when a term, a variant
  // or a replacement is compared with `from`. So the term "kubernetes" leaves the suggestion for
  // "Kubernetes" standing until it also has a variant that matches `from`.
  const Row rows[] = {
      {"nothing covers it", [](settings::Dictionary&) {}, true},
      {"a term spelled like `to`", [](settings::Dictionary& d) { d.terms.push_back({"Kubernetes", {}}); }, false},
      {"a term differing from `to` in case", [](settings::Dictionary& d) { d.terms.push_back({"kubernetes", {}}); }, true},
      {"that term with a variant folding to `from`",
       [](settings::Dictionary& d) { d.terms.push_back({"kubernetes", {"KUBERNETIS"}}); }, false},
      {"a term equal to `from`", [](settings::Dictionary& d) { d.terms.push_back({"Kubernetis", {}}); }, false},
      {"a replacement from `from` in any case",
       [](settings::Dictionary& d) { d.replacements.push_back({"KubernetiS", "k8s"}); }, false},
      {"learning switched off", [](settings::Dictionary& d) { d.learn_from_edits = false; }, false},
  };
  for (const Row& r : rows) {
    // Starting from the defaults each time keeps the entries of one row from covering the pair in
    // the next.
    auto s = settings::default_settings();
    r.change(s.dictionary);
    if (auto g = tree_.lock()) **g = s;
    EXPECT_EQ(run(dictionary_suggestions), text(r.shown ? shown : "[]")) << r.name;
  }

  // The last row switched learning off, which empties the list by itself; without this reset the
  // empty list below would say nothing about the dismissal.
  if (auto g = tree_.lock()) **g = settings::default_settings();
  // Spaces around both values are trimmed, and `from` is folded to lower case for its key. The
  // second call therefore names the same pair: it succeeds and announces again, but leaves a
  // single stored row.
  EXPECT_EQ(run(dismiss_dictionary_suggestion, {{"from", "  KUBERNETIS "}, {"to", " Kubernetes "}}), text("null"));
  EXPECT_EQ(run(dismiss_dictionary_suggestion, {{"from", "kubernetis"}, {"to", "Kubernetes"}}), text("null"));
  EXPECT_EQ(announced_, 2);
  EXPECT_EQ(run(dictionary_suggestions), text("[]"));
  auto g = history_.lock();
  std::vector<std::string> stored;
  // The three columns are joined into one string, so a single comparison covers the folded key,
  // the trimmed `to` with its case kept, and the clock's time with milliseconds and offset.
  ASSERT_TRUE(db::query_all((**g)->conn, "SELECT from_key || '|' || to_text || '|' || created_at FROM dismissed_corrections",
                            {}, [&](const db::Row& row) { stored.push_back(*row.get<std::string>(0)); }));
  EXPECT_EQ(stored, std::vector<std::string>{"kubernetis|Kubernetes|2026-12-16T05:46:40.123+00:00"});
}

TEST_F(DictionaryCommands, AcceptingAddsTermsVariantsAndReplacementsOnce) {
  struct Step {
    const char* name;
    Json args;
    // A running total, not the saves of this step alone: a step that repeats the number above it
    // must not have saved.
    int saves;  // after this step
    std::vector<settings::Term> terms;
    std::vector<settings::Replacement> replacements;
  };
  using T = settings::Term;
  using R = settings::Replacement;
  // The steps build on each other, so their order matters. "KUBERNETES" finds the term
  // "Kubernetes" and only adds a variant, keeping the term's spelling. "Gonna" finds the
  // replacement for "gonna" and leaves its text at "going to" instead of "will". A blank `from`
  // changes nothing and is still no error.
  const Step steps[] = {
      {"a new term", {{"from", " kubernetis "}, {"to", "Kubernetes"}, {"asTerm", true}}, 1, {T{"Kubernetes", {"kubernetis"}}}, {}},
      {"the same pair again", {{"from", "KUBERNETIS"}, {"to", "Kubernetes"}, {"asTerm", true}}, 1, {T{"Kubernetes", {"kubernetis"}}}, {}},
      {"a variant of the term with the same folded text", {{"from", "cubernetes"}, {"to", "KUBERNETES"}, {"asTerm", true}}, 2,
       {T{"Kubernetes", {"kubernetis", "cubernetes"}}}, {}},
      {"a replacement", {{"from", "gonna"}, {"to", "going to"}, {"asTerm", false}}, 3,
       {T{"Kubernetes", {"kubernetis", "cubernetes"}}}, {R{"gonna", "going to"}}},
      {"a replacement whose `from` is there in another case", {{"from", "Gonna"}, {"to", "will"}, {"asTerm", false}}, 3,
       {T{"Kubernetes", {"kubernetis", "cubernetes"}}}, {R{"gonna", "going to"}}},
      {"only spaces", {{"from", "   "}, {"to", "x"}, {"asTerm", true}}, 3,
       {T{"Kubernetes", {"kubernetis", "cubernetes"}}}, {R{"gonna", "going to"}}},
  };
  int announced = 0;
  for (const Step& s : steps) {
    const auto answer = run(accept_dictionary_suggestion, s.args);
    ASSERT_TRUE(answer) << s.name << ": " << answer.error();
    EXPECT_EQ(Json::parse(answer->text)["dictionary"]["terms"].size(), s.terms.size()) << s.name;
    EXPECT_EQ(saves_, s.saves) << s.name;
    EXPECT_EQ(announced_, ++announced) << s.name << ": every accept announces";
    // The answer was checked only for its number of terms; the full content is compared here, on
    // the settings actually held.
    const auto held = settings::settings_snapshot(tree_).dictionary;
    EXPECT_EQ(held.terms, s.terms) << s.name;
    EXPECT_EQ(held.replacements, s.replacements) << s.name;
  }
  EXPECT_EQ(run(accept_dictionary_suggestion, {{"from", "a"}, {"to", "b"}}),
            message("invalid args `asTerm` for command `accept_dictionary_suggestion`: command accept_dictionary_suggestion "
                    "missing required key asTerm"));
}

TEST_F(DictionaryCommands, NoHistoryAndPoisonedLocks) {
  add_row("2026-12-01T10:00:00+00:00", R"([{"from":"kubernetis","to":"Kubernetes","strong":true}])");
  std::optional<history::HistoryDb> parked;
  // Takes the database out of the slot but keeps it alive in `parked`, so the commands meet an
  // empty history rather than a closed connection.
  if (auto g = history_.lock()) parked = std::exchange(**g, std::nullopt);
  EXPECT_EQ(run(dictionary_suggestions), text("[]"));
  EXPECT_EQ(run(dismiss_dictionary_suggestion, {{"from", "a"}, {"to", "b"}}), text("null"));
  EXPECT_EQ(announced_, 1) << "announced even with nothing stored";

  core::Guarded<settings::Settings> poisoned_tree{"settings", settings::default_settings()};
  history::HistoryLock poisoned_history{"history"};
  // The exception leaves the block while the guard is held, so the guard is destroyed during
  // unwinding; that is what marks the lock as poisoned. The catch then lets the test carry on.
  const auto poison = [](auto& guarded) {
    try {
      auto g = guarded.lock();
      throw 1;
    } catch (int) {
    }
  };
  poison(poisoned_history);
  poison(poisoned_tree);
  // Has no callback for saving, as none of the three calls gets as far as a save. The announce
  // callback still counts, so that a failed call that announces would show.
  Services svc{settings::RunningSettings{poisoned_tree, {}}, poisoned_history, [this] { ++announced_; }, *clock_};
  // Both locks are poisoned here, yet listing and dismissing report the history lock; only
  // accepting reports the settings lock.
  EXPECT_EQ(dictionary_suggestions(svc, Json::object()), message("history lock poisoned"));
  EXPECT_EQ(dismiss_dictionary_suggestion(svc, {{"from", "a"}, {"to", "b"}}), message("history lock poisoned"));
  EXPECT_EQ(accept_dictionary_suggestion(svc, {{"from", "a"}, {"to", "b"}, {"asTerm", true}}),
            message("settings lock poisoned"));
  // Still the one announcement from the dismissal without a history: a command that fails on a
  // lock announces nothing.
  EXPECT_EQ(announced_, 1);
}

}  // namespace
}  // namespace vorbellix::commands::dictionary_commands
