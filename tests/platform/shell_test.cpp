/*
 * Drives a headless shell the way pages, panels and other threads would, and checks the replies
 * and what was recorded. A test gets its shell from testing::headless_shell, may add plugins or
 * hooks to the builder, and calls run before it uses windows or commands. Results come back as the
 * reply of invoke, in the shell's events and calls lists, or in objects the test shares with the
 * shell. The teardown tests drop the shell themselves and work through a ShellRef, without calling
 * run.
 */
#include "platform/shell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/shell_fixture.hpp"
#include "core/json.hpp"
#include "fakes/temp_home.hpp"
#include "platform/plugins/opener.hpp"
#include "platform/url_opener.hpp"

namespace vorbellix::platform {
namespace {

// The gate looks at the window label, the page address and the command name. The rows share one
// shell, so the checks after the loop cover the whole table: just one link and one event may have
// got through.
TEST(PageCalls, TheGateAndTheRouter) {
  auto opener = std::make_shared<headless::RecordingUrlOpener>();
  auto shell = testing::headless_shell([&](ShellBuilder& b) {
    b.plugin(std::make_unique<plugins::OpenerPlugin>(opener));
    b.invoke_handler([](Shell&, Invocation& inv) {
      // False hands the command back as not taken, which is how `nope` ends as not found. The
      // reply for `echo` repeats arguments and window label, so a row shows that both arrived.
      if (inv.call.name != "echo") return false;
      inv.answer.answer(CommandReply(Json{{"args", inv.call.args}, {"window", inv.call.window}}));
      return true;
    });
  });
  shell->run({});
  struct Row {
    const char* name;
    std::string window, command;
    Json args;
    std::string url;
    CommandReply expected;
  };
  // The unknown-window row uses this address too, so its refusal comes from the label and not from
  // the page.
  const std::string page = "app://localhost/index.html";
  const Row rows[] = {
      {"own command from main", "main", "echo", {{"a", 1}}, page, Json{{"args", {{"a", 1}}}, {"window", "main"}}},
      {"own command from the bar", "hud", "echo", Json::object(), "app://localhost/hud.html",
       Json{{"args", Json::object()}, {"window", "hud"}}},
      {"own command from the scratchpad", "scratchpad", "echo", Json::object(), "app://localhost/scratchpad.html",
       Json{{"args", Json::object()}, {"window", "scratchpad"}}},
      {"own command from an outside page", "main", "echo", Json::object(), "https://example.com/",
       std::unexpected(std::string("command `echo` is not allowed from a page outside the application"))},
      {"own command from an unknown window", "other", "echo", Json::object(), page,
       std::unexpected(std::string("command `echo` is not allowed in window `other`"))},
      {"an unknown command", "main", "nope", Json::object(), page, std::unexpected(std::string("Command nope not found"))},
      {"a granted shell operation", "main", "app|name", Json::object(), page, Json("Vorbellix")},
      {"a shell operation that is not granted", "main", "window|close", Json::object(), page,
       std::unexpected(std::string("operation `window|close` is not allowed in window `main`"))},
      {"the window's visibility", "main", "window|is_visible", Json::object(), page, Json(true)},
      {"an event sent by a page", "hud", "event|emit", {{"event", "hud://x"}, {"payload", 3}}, "app://localhost/hud.html",
       Json(nullptr)},
      {"a link the opener takes", "main", "opener|open_url", {{"url", "https://vorbellix.example/help"}}, page, Json(nullptr)},
      {"a link the opener refuses", "main", "opener|open_url", {{"url", "file:///etc/passwd"}}, page, CommandReply{}},
  };
  for (const auto& r : rows) {
    const auto got = shell->invoke(r.window, r.command, r.args, r.url);
    // This refusal's wording is left open, so the row checks for an error alone; its default
    // CommandReply holds a value and would fail the comparison below. The row is picked by its
    // name, so both texts must change together.
    if (std::string_view(r.name) == "a link the opener refuses") {
      EXPECT_FALSE(got.has_value()) << r.name;
      continue;
    }
    EXPECT_EQ(got, r.expected) << r.name << ": " << (got ? got->dump() : got.error());
  }
  EXPECT_EQ(opener->opened, std::vector<std::string>{"https://vorbellix.example/help"});
  const auto events = shell->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "hud://x");
  EXPECT_EQ(events[0].webviews, (std::vector<std::string>{"main", "hud", "scratchpad"}));
}

// Two windows listen to the same event, so the ids must differ for unlisten to pick the right
// registration; the id from the first reply is passed back as it came.
TEST(PageCalls, ListenerRegistrationsGetDistinctIds) {
  auto shell = testing::headless_shell();
  shell->run({});
  const auto a = shell->invoke("main", "event|listen", {{"event", "x://y"}});
  const auto b = shell->invoke("hud", "event|listen", {{"event", "x://y"}}, "app://localhost/hud.html");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(shell->invoke("main", "event|unlisten", {{"event", "x://y"}, {"id", *a}}), Json(nullptr));
}

TEST(HeadlessShell, WindowsComeUpAsConfigured) {
  auto shell = testing::headless_shell();
  int setups = 0;
  auto with_setup = testing::headless_shell([&](ShellBuilder& b) { b.setup([&](Shell&) { ++setups; }); });
  with_setup->run({});
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(with_setup->window_labels(), (std::vector<std::string>{"main", "hud", "scratchpad"}));
  EXPECT_TRUE(with_setup->window("main")->visible);
  EXPECT_FALSE(with_setup->window("hud")->visible);
  EXPECT_FALSE(with_setup->window("scratchpad")->visible);
  EXPECT_EQ(with_setup->show("nowhere").error().message(), "no window labelled nowhere");
}

// OrderedJson keeps members as they were added, while Json sorts them by key. The text for the
// pages must keep `b` before `a` in the nested row; a value that was already a Json arrives
// sorted, as in the last row.
TEST(HeadlessShell, AnEventReachesThePagesInItsOwnMemberOrder) {
  auto shell = testing::headless_shell();
  shell->run({});
  std::vector<Json> heard;
  shell->listen("x://y", [&](Shell&, const Json& payload) { heard.push_back(payload); });
  struct Row {
    const char* name;
    core::json::OrderedJson payload;
    const char* text;
  } rows[] = {
      {"members as built", core::json::OrderedJson{{"session_id", ""}, {"state", "idle"}, {"mode_id", nullptr}},
       R"({"session_id":"","state":"idle","mode_id":null})"},
      {"nested members as built", core::json::OrderedJson{{"z", {{"b", 1}, {"a", 2}}}, {"a", {1, 2}}},
       R"({"z":{"b":1,"a":2},"a":[1,2]})"},
      {"a sorted value keeps its order", Json{{"b", 1}, {"a", 2}}, R"({"a":2,"b":1})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    heard.clear();
    shell->emit("x://y", row.payload);
    const auto events = shell->events();
    // The shell's events pile up over the rows, so the last one belongs to this row; `heard` is
    // emptied instead and must hold exactly one.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().text, row.text);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], Json(row.payload)) << "the back end's listeners get the same value";
  }
}

// Records the pointer messages it takes, and takes only some.
struct RecordingDelegate final : PanelDelegate {
  std::vector<PointerMessage> handles;
  std::vector<std::pair<PointerMessage, ScreenPoint>> got;
  bool responds_to(PointerMessage m) const override { return std::ranges::find(handles, m) != handles.end(); }
  // Records without looking at `handles`, so a message forwarded in spite of a false responds_to
  // shows up in `got`.
  void pointer(const PointerEvent& e) override { got.emplace_back(e.message, e.location); }
};

PanelSpec spec_for(std::string_view label, std::string_view class_name) {
  PanelSpec spec;
  spec.label = label;
  spec.class_name = class_name;
  return spec;
}

// For a delegate that handles Moved alone, the panel itself must drop the other three messages,
// since the recorder would keep them. The comparison with `want` covers their order too.
TEST(PanelPointerMessages, ReachOnlyADelegateThatHandlesThem) {
  using M = PointerMessage;
  const std::vector<M> all{M::Entered, M::Exited, M::Moved, M::CursorUpdate};
  struct Row {
    const char* name;
    bool delegate;
    std::vector<M> handles;
    std::vector<M> want;
  };
  const Row rows[] = {
      {"no delegate: every message is dropped", false, {}, {}},
      {"a delegate handling none gets none", true, {}, {}},
      {"a delegate handling pointer moves gets only those", true, {M::Moved}, {M::Moved}},
      {"a delegate handling entry and exit", true, {M::Entered, M::Exited}, {M::Entered, M::Exited}},
      {"a delegate handling all four gets them in order", true, all, all},
  };
  auto shell = testing::headless_shell();
  shell->run({});
  for (const Row& r : rows) {
    auto panel = shell->make_panel(spec_for("hud", "HudPanel"));
    ASSERT_TRUE(panel) << r.name;
    auto d = std::make_shared<RecordingDelegate>();
    d->handles = r.handles;
    if (r.delegate) (*panel)->set_delegate(d);
    for (M m : all) (*panel)->forward_pointer(PointerEvent{m, ScreenPoint{3, 4}});
    std::vector<M> got;
    for (const auto& [m, at] : d->got) {
      got.push_back(m);
      EXPECT_EQ(at, (ScreenPoint{3, 4})) << r.name;
    }
    EXPECT_EQ(got, r.want) << r.name;
  }
}

// One message is sent under each of three settings: the first delegate, the second, and none. One
// entry in each recorder shows that replacing or clearing a delegate cuts it off.
TEST(PanelPointerMessages, AReplacedDelegateGetsNoMore) {
  auto shell = testing::headless_shell();
  shell->run({});
  auto made = shell->make_panel(spec_for("scratchpad", "ScratchpadPanel"));
  ASSERT_TRUE(made);
  auto panel = *made;
  auto first = std::make_shared<RecordingDelegate>(), second = std::make_shared<RecordingDelegate>();
  first->handles = second->handles = {PointerMessage::Moved};
  panel->set_delegate(first);
  panel->forward_pointer(PointerEvent{PointerMessage::Moved, {1, 1}});
  panel->set_delegate(second);
  panel->forward_pointer(PointerEvent{PointerMessage::Moved, {2, 2}});
  panel->set_delegate(nullptr);
  panel->forward_pointer(PointerEvent{PointerMessage::Moved, {3, 3}});
  EXPECT_EQ(first->got.size(), 1u);
  EXPECT_EQ(second->got.size(), 1u);
  EXPECT_EQ(panel->delegate(), nullptr);
}

// Hiding `main` first gives the call something to undo, and clearing the log keeps that hide out
// of the comparison, which also fixes the order of the steps.
TEST(ShowMainWindow, ShowsUnminimisesFocusesAndActivates) {
  auto shell = testing::headless_shell();
  shell->run({});
  ASSERT_TRUE(shell->hide("main"));
  shell->clear_calls();
  show_main_window(*shell);
  EXPECT_EQ(shell->calls(), (std::vector<std::string>{"show main", "unminimize main", "focus main", "activate"}));
}

// The teardown: hooks newest first, then a wait for the use another thread holds, which may still
// work with the whole shell but cannot take a new use.
TEST(ShellTeardown, HooksRunFirstThenAUseOnAnotherThreadIsWaitedFor) {
  auto shell = testing::headless_shell();
  const ShellRef ref = shell->ref();
  std::mutex m;
  std::condition_variable cv;
  // Both flags are guarded by `m`. `taken` tells this thread that the worker holds its use, `torn`
  // tells the worker that the last hook has run.
  bool taken = false;
  bool torn = false;
  std::vector<std::string> log;
  // Takes `m` itself, and std::mutex is not recursive, so a caller must not hold the lock: the
  // first hook notes before it locks, and the worker leaves its inner block before it notes.
  const auto note = [&](std::string what) {
    std::lock_guard<std::mutex> l(m);
    log.push_back(std::move(what));
    cv.notify_all();
  };
  // Hooks run newest first: the worker goes on once the last of them ran.
  shell->on_teardown([&] {
    note("first hook");
    std::lock_guard<std::mutex> l(m);
    torn = true;
    cv.notify_all();
  });
  shell->on_teardown([&] { note("second hook"); });
  std::thread worker([&] {
    // Held until the lambda returns, after both of the worker's notes. As the reset waits for it,
    // `shell gone` must come last in the log.
    auto use = ref.lock();
    {
      std::unique_lock<std::mutex> l(m);
      taken = true;
      cv.notify_all();
      cv.wait(l, [&] { return torn; });
    }
    // The teardown has begun but is still waiting for `use`, so this asks for a new use while the
    // shell exists and must refuse.
    note(ref.lock() ? "a new use during the teardown" : "no new use during the teardown");
    note(use->config().main_window == "main" ? "the held use still reaches the shell" : "the shell is not whole");
  });
  {
    // Without this wait the reset could come first, and the worker's lock would find no shell.
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return taken; });
  }
  shell.reset();
  note("shell gone");
  worker.join();
  EXPECT_EQ(log, (std::vector<std::string>{"second hook", "first hook", "no new use during the teardown",
                                           "the held use still reaches the shell", "shell gone"}));
  EXPECT_FALSE(ref.lock());
  EXPECT_FALSE(ShellRef().lock());
}

// The thread that drops the shell also holds a use of it, so waiting for that use here would never
// end.
TEST(ShellTeardown, AShellDroppedInsideItsOwnUseDoesNotWaitForIt) {
  auto shell = testing::headless_shell();
  const ShellRef ref = shell->ref();
  int hooks = 0;
  shell->on_teardown([&] { ++hooks; });
  {
    auto use = ref.lock();
    ASSERT_TRUE(use);
    shell.reset();
  }
  EXPECT_EQ(hooks, 1);
  EXPECT_FALSE(ref.lock());
}

}  // namespace
}  // namespace vorbellix::platform
