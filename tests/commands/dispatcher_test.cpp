/*
 * Drives page commands through a headless shell and checks which answer the page gets and when. A
 * call passes from the shell to the dispatcher, which either runs the command's body before
 * returning or hands a task to the spawner it was built with. HeldTasks is that spawner here: it
 * keeps tasks back until the test runs them, which makes the two kinds of command distinguishable.
 * Dispatcher tests register their bodies first, then build the shell, then call. The remaining
 * tests check the lookup of shell state, the answer channel and the error texts of the argument
 * readers directly.
 */
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "app/shell_fixture.hpp"
#include "core/args.hpp"

namespace vorbellix::commands {
namespace {

using core::json::Json;
namespace args = core::args;

// Tasks wait here until the test runs them.
struct HeldTasks {
  std::mutex m;
  std::deque<std::function<void()>> tasks;
  // The returned function keeps a pointer to this object, so HeldTasks must stay in place for as
  // long as a dispatcher may spawn through it.
  Spawner spawner() {
    return [this](std::function<void()> t) {
      std::lock_guard<std::mutex> l(m);
      tasks.push_back(std::move(t));
    };
  }
  // Runs the tasks waiting at this moment. A task spawned by one of them goes into the emptied
  // queue and waits for the next call.
  std::size_t run_all() {
    std::deque<std::function<void()>> now;
    {
      // The lock covers only the swap. Running tasks under it would deadlock as soon as one of
      // them spawned another, since the spawner takes the same mutex.
      std::lock_guard<std::mutex> l(m);
      now.swap(tasks);
    }
    for (auto& t : now) t();
    return now.size();
  }
};

// `held` has to be declared before `dispatcher`, whose initializer already uses its spawner.
// `shell` stays null until build(), so call() is valid only after that.
struct Fixture {
  HeldTasks held;
  std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>(held.spawner());
  std::shared_ptr<platform::headless::HeadlessShell> shell;

  // Kept apart from construction so that a test can register its commands on the dispatcher before
  // the shell starts.
  void build() {
    shell = vorbellix::testing::headless_shell(
        [&](platform::ShellBuilder& b) { b.invoke_handler(command_handler(dispatcher)); });
    shell->run({});
  }
  // The answer of a page call, and whether it came before the dispatcher returned.
  std::pair<std::optional<PageAnswer>, bool> call(std::string window, std::string name, Json a) {
    // Shared with the channel's callback, so the answer has a place to go even if the channel
    // outlives this function.
    auto got = std::make_shared<std::optional<PageAnswer>>();
    // Every window calls from its own page: "main" from index.html, any other from a page of its
    // name, such as hud.html for "hud".
    shell->invoke_async(window, std::move(name), std::move(a),
                        platform::AnswerChannel([got](PageAnswer p) { *got = std::move(p); }),
                        window == "main" ? "app://localhost/index.html" : "app://localhost/" + window + ".html");
    // Must be read before run_all(): afterwards a spawned command has answered too and looks just
    // like a direct one.
    const bool at_once = got->has_value();
    held.run_all();
    return {*got, at_once};
  }
};

PageAnswer text(std::string json) { return JsonText{std::move(json)}; }
PageAnswer error(std::string s) { return std::unexpected(std::move(s)); }

TEST(Dispatcher, NamesOutsideTheTableAreLeftToTheShell) {
  Fixture f;
  f.build();
  // Near misses of "insights" in case, spaces and length, an unrelated name and one of 25 letters.
  // Names match exactly, and the wording of the answer is the shell's own, not the dispatcher's.
  for (const std::string& name :
       std::vector<std::string>{"Insights", "insights ", " insights", "insight", "nope", std::string(25, 'a')}) {
    const auto [answer, at_once] = f.call("main", name, Json::object());
    EXPECT_EQ(answer, error("Command " + name + " not found")) << name;
  }
}

TEST(Dispatcher, KnownNamesWithoutABodyAnswerThatTheyAreNotAvailable) {
  Fixture f;
  f.build();
  // sync_now answers from a task once it has a body, as a later test shows. Without a body it
  // answers at once like the others, so nothing is spawned just to refuse.
  for (const std::string& name : std::vector<std::string>{"start_meeting", "sync_now", "list_models"}) {
    const auto [answer, at_once] = f.call("main", name, Json::object());
    EXPECT_EQ(answer, error(name + " is not available in this build yet")) << name;
    EXPECT_TRUE(at_once) << name;
  }
  const auto missing = f.dispatcher->unavailable();
  // Nothing has been registered on this dispatcher, so every name in the table is still without a
  // body.
  EXPECT_EQ(missing.size(), kCommandCount);
}

TEST(Dispatcher, RegisteringOutsideTheTableFails) {
  Dispatcher d;
  EXPECT_FALSE(d.register_command("smoke_echo", [](platform::Shell&, const Json&) { return respond_null(); }));
  EXPECT_TRUE(d.register_command("get_settings", [](platform::Shell&, const Json&) { return respond_null(); }));
  // Only the accepted registration lowers the count; the refused name left no trace.
  EXPECT_EQ(d.unavailable().size(), kCommandCount - 1);
}

TEST(Dispatcher, DirectCommandsAnswerBeforeReturningAndSpawnedOnesFromTheirTask) {
  Fixture f;
  // respond_string() fills the error side of the answer, which is why a failed read can be
  // returned through it and then compared with error() in the table.
  const auto echo = [](platform::Shell&, const Json& a) -> PageAnswer {
    auto n = args::required_i64("insights", a, "n");
    if (!n) return respond_string(n.error());
    return respond_json(Json{{"n", *n}});
  };
  ASSERT_TRUE(f.dispatcher->register_command("insights", echo));
  // The ordered JSON type keeps "z" before "a" as written, so the expected text shows that the
  // dispatcher passes a body's key order through unchanged.
  ASSERT_TRUE(f.dispatcher->register_command("sync_now", [](platform::Shell&, const Json& a) -> PageAnswer {
    auto n = args::required_i64("sync_now", a, "n");
    if (!n) return respond_string(n.error());
    return respond_ordered(core::json::OrderedJson{{"z", 1}, {"a", *n}});
  }));
  f.build();
  struct Row {
    const char* name;
    std::string window, command;
    Json args;
    PageAnswer expected;
    bool at_once;
  };
  // Whether a command is direct belongs to its name, not to its body or the calling window:
  // insights answers at once from all three windows, and sync_now comes later even when its
  // argument is wrong.
  const Row rows[] = {
      {"direct from main", "main", "insights", {{"n", 3}}, text(R"({"n":3})"), true},
      {"direct from the bar", "hud", "insights", {{"n", 4}}, text(R"({"n":4})"), true},
      {"direct from the scratchpad", "scratchpad", "insights", {{"n", 5}}, text(R"({"n":5})"), true},
      {"spawned answers later, in its own key order", "main", "sync_now", {{"n", 6}}, text(R"({"z":1,"a":6})"),
       false},
      {"spawned with a bad argument answers from its task", "main", "sync_now", {{"n", "x"}},
       error("invalid args `n` for command `sync_now`: invalid type: string \"x\", expected i64"), false},
  };
  for (const auto& r : rows) {
    const auto [answer, at_once] = f.call(r.window, r.command, r.args);
    EXPECT_EQ(answer, r.expected) << r.name;
    EXPECT_EQ(at_once, r.at_once) << r.name;
  }
}

TEST(Dispatcher, ALibraryExceptionBecomesTheAnswer) {
  Fixture f;
  // Parsing "{" throws inside the body. The dispatcher has to catch that and turn it into an
  // error, or the page would get no reply.
  ASSERT_TRUE(f.dispatcher->register_command("insights", [](platform::Shell&, const Json&) -> PageAnswer {
    return respond_json(Json::parse("{"));
  }));
  f.build();
  const auto [answer, at_once] = f.call("main", "insights", Json::object());
  // Two layers are checked: an answer arrived, and it is an error. Only the prefix is compared
  // below, because the rest is the JSON library's own wording.
  ASSERT_TRUE(answer && !answer->has_value());
  EXPECT_TRUE(answer->error().starts_with("insights failed: ")) << answer->error();
}

TEST(Dispatcher, AMissingStateNamesItAndTheCommand) {
  auto shell = vorbellix::testing::headless_shell();
  // This shell was given no state. The type to look up is the template argument; the string is
  // only the name that appears in the error.
  const auto r = command_state<int>(*shell, "save_note", "vorbellix_lib::AppState");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), missing_state_text("save_note", "vorbellix_lib::AppState"));
  // The comparison above would also hold if missing_state_text() dropped one of its arguments, so
  // both names are looked for separately.
  EXPECT_NE(r.error().find("save_note"), std::string::npos);
  EXPECT_NE(r.error().find("vorbellix_lib::AppState"), std::string::npos);
}

TEST(AnswerChannel, AnswersOnceAndNeverLeavesThePageWaiting) {
  std::vector<PageAnswer> got;
  {
    platform::AnswerChannel a([&](PageAnswer p) { got.push_back(std::move(p)); });
    // Copies share one answer: once the copy has answered, the original is refused and "late" is
    // never delivered.
    auto copy = a;
    EXPECT_TRUE(copy.answer(respond_null()));
    EXPECT_FALSE(a.answer(respond_string("late")));
  }
  { platform::AnswerChannel dropped([&](PageAnswer p) { got.push_back(std::move(p)); }); }
  // Exactly two: the channel that had answered adds nothing when it is destroyed, while the
  // dropped one sends an error in its place.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], text("null"));
  EXPECT_EQ(got[1], error("the command ended without an answer"));
}

// Every reader: its error names the key, the command and the reason.
TEST(ArgumentReaders, FailuresNameTheKeyTheCommandAndTheReason) {
  using R = std::optional<std::string>;  // the error text, none when the read succeeds
  const auto err = [](const auto& r) -> R { return r ? R() : R(r.error()); };
  // One value for each JSON kind the readers must tell apart. `big` is 2^64 - 1: an integer, but
  // above the i64 maximum of 2^63 - 1.
  const Json a = {{"id", 7},      {"neg", -3},  {"big", 18446744073709551615ull}, {"half", 1.5},
                  {"s", "text"},  {"b", true},  {"nul", nullptr},                {"obj", {{"x", 1}}}};
  const std::string missing_id = "invalid args `id` for command `save_note`: command save_note missing required key id";
  struct Row {
    const char* name;
    R got;
    R expected;
  };
  // A wrong kind of value is an "invalid type", while an integer outside the target's range is an
  // "invalid value", as for -3 read as u32. Null counts as absent for optional text, is accepted
  // by the JSON reader and is a type error for a required bool.
  const Row rows[] = {
      {"i64 reads an integer", err(args::required_i64("save_note", a, "id")), R()},
      {"i64 reads a negative integer", err(args::required_i64("save_note", a, "neg")), R()},
      {"i64 missing", err(args::required_i64("save_note", Json::object(), "id")), missing_id},
      {"i64 from a float", err(args::required_i64("save_note", a, "half")),
       "invalid args `half` for command `save_note`: invalid type: floating point `1.5`, expected i64"},
      {"i64 from a string", err(args::required_i64("save_note", a, "s")),
       "invalid args `s` for command `save_note`: invalid type: string \"text\", expected i64"},
      {"i64 above the signed range", err(args::required_i64("save_note", a, "big")),
       "invalid args `big` for command `save_note`: invalid value: integer `18446744073709551615`, expected i64"},
      {"text from a number", err(args::required_string("save_note", a, "id")),
       "invalid args `id` for command `save_note`: invalid type: integer `7`, expected a string"},
      {"text missing", err(args::required_string("save_note", Json::object(), "body")),
       "invalid args `body` for command `save_note`: command save_note missing required key body"},
      {"bool from text", err(args::required_bool("set_privacy_mode", a, "s")),
       "invalid args `s` for command `set_privacy_mode`: invalid type: string \"text\", expected a boolean"},
      {"bool from null", err(args::required_bool("set_privacy_mode", a, "nul")),
       "invalid args `nul` for command `set_privacy_mode`: invalid type: unit value, expected a boolean"},
      {"json takes anything", err(args::required_json("update_settings", a, "nul")), R()},
      {"json missing", err(args::required_json("update_settings", Json::object(), "patch")),
       "invalid args `patch` for command `update_settings`: command update_settings missing required key patch"},
      {"optional text missing", err(args::optional_string("list_notes", Json::object(), "search")), R()},
      {"optional text null", err(args::optional_string("list_notes", a, "nul")), R()},
      {"optional text from a map", err(args::optional_string("list_notes", a, "obj")),
       "invalid args `obj` for command `list_notes`: invalid type: map, expected a string"},
      {"optional i64 from a float", err(args::optional_i64("list_notes", a, "half")),
       "invalid args `half` for command `list_notes`: invalid type: floating point `1.5`, expected i64"},
      {"optional u32 negative", err(args::optional_u32("list_notes", a, "neg")),
       "invalid args `neg` for command `list_notes`: invalid value: integer `-3`, expected u32"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.expected) << r.name;
}

}  // namespace
}  // namespace vorbellix::commands
