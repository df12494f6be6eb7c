/*
 * Drives the application's commands from end to end in a headless shell: a test calls a command by
 * name with JSON arguments and compares the reply, the state, the stores and the recorded shell
 * calls and events. The dispatcher is bound when the shell is built, but the state is managed only
 * when a test calls set_up, so that the answer without a state can be tested too. Tests then swap
 * in scripted parts, such as a desktop, an output volume, a calendar or a hotkey thread, and the
 * commands read these from the state when they are called. Where a command hops to the main
 * thread, the main loop has to be initialised first, and sometimes turned by the test.
 */
#include "app/internal/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/internal/background_tasks.hpp"
#include "app/internal/insertion.hpp"
#include "app/internal/meeting_services.hpp"
#include "app/shell_fixture.hpp"
#include "app/state.hpp"
#include "calendar/access.hpp"
#include "core/main_loop.hpp"
#include "db/query.hpp"
#include "fakes/fake_hotkey_thread.hpp"
#include "fakes/launched_profile.hpp"
#include "fakes/temp_home.hpp"
#include "fakes/wait.hpp"
#include "meeting/calls/detect.hpp"
#include "meeting/session/state.hpp"
#include "meeting/store/session_db.hpp"
#include "platform/headless/desktop.hpp"
#include "platform/headless/output_volume.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/plugins/opener.hpp"
#include "platform/plugins/dialogs.hpp"
#include "platform/system_calendar.hpp"
#include "platform/url_opener.hpp"
#include "stt/model_plan.hpp"
#include "sync/capture.hpp"
#include "sync/hub.hpp"

namespace vorbellix::app {
namespace {

using core::json::Json;

// The threads of this process that carry the name.
int threads_named(std::string_view name) {
  // Linux lists a process's threads under /proc/self/task, each with its name in comm. The kernel
  // keeps at most 15 characters of a name, so a longer one would never match here. Where the
  // directory cannot be read the count is 0.
  int n = 0;
  std::error_code ec;
  // Threads may end while the directory is being walked. The error_code forms end the loop on a
  // failure, where a plain increment would throw.
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string line;
    // A thread that ended after it was listed has no readable comm any more and is passed over.
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// Holds a running shell with the commands bound and file dialogs that a test can script, but no
// application state until set_up is called.
class AppCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = vorbellix::testing::headless_shell(
        [&](platform::ShellBuilder& b) {
          b.invoke_handler(commands::command_handler(dispatcher_));
          b.plugin(std::make_unique<platform::plugins::DialogPlugin>(dialogs_));
        });
    shell_->run({});
  }
  // The state as the set-up step leaves it: registered, history open, the hub announcing changes.
  AppState& set_up() {
    // The state has to be managed first, since app_state looks it up in the shell. The reference
    // returned stays good while the shell keeps the state.
    manage_state(*shell_, std::make_shared<AppState>(settings::default_settings(), launched_.runtime()));
    auto& state = app_state(*shell_);
    open_history(state);
    // Settings changes become shell events that tests can count. With no record hook, nothing is
    // recorded for sync.
    state.settings_hub.install(sync::hub::Hooks{.record = {}, .emit = [this](std::string_view e, const Json& p) {
                                                 shell_->emit(e, p);
                                               }});
    return state;
  }
  platform::CommandReply call(std::string name, Json args = Json::object()) {
    // Calls are made as the main window.
    return shell_->invoke("main", std::move(name), std::move(args));
  }

  // Members are destroyed in reverse order, so the fixture lets go of the shell before the
  // temporary home goes away.
  vorbellix::testing::TempHome home_;
  vorbellix::testing::LaunchedProfile launched_;
  std::shared_ptr<commands::Dispatcher> dispatcher_ = make_dispatcher();
  // Shared with the dialog plugin, so an answer scripted by a test after the shell is built still
  // reaches it.
  std::shared_ptr<platform::headless::ScriptedFileDialogs> dialogs_ = std::make_shared<platform::headless::ScriptedFileDialogs>();
  std::shared_ptr<platform::headless::HeadlessShell> shell_;
};

TEST_F(AppCommands, BeforeTheStateExistsCommandsNameWhatIsMissing) {
  // set_up has not been called, so the shell runs without a state.
  const auto r = call("get_settings");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), commands::missing_state_text("get_settings", "vorbellix_lib::AppState"));
}

// Every command the page sends has its handler in this build.
TEST_F(AppCommands, WhatThisBuildHasIsBound) { EXPECT_EQ(dispatcher_->unavailable(), std::vector<std::string_view>{}); }

TEST_F(AppCommands, ProjectCommandsRunThroughTheDispatcher) {
  set_up();
  const auto made = call("create_project", Json{{"name", " Launch "}});
  ASSERT_TRUE(made) << made.error();
  const std::string id = made->at("id").get<std::string>();
  // The name is trimmed before it is saved.
  EXPECT_EQ(made->at("name"), "Launch");
  const auto listed = call("list_projects");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 1u);
  const auto missing = call("get_project", Json{{"id", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "project nope does not exist");
  // The project exists, so the refusal comes from the kind alone.
  const auto bad_kind = call("assign_project_event", Json{{"projectId", id}, {"kind", "daily"}, {"key", "k"}, {"title", ""}});
  ASSERT_FALSE(bad_kind);
  // rfind from position 0 can match only at the start, which makes this a prefix check; the rest
  // of the sentence is left open.
  EXPECT_EQ(bad_kind.error().rfind("invalid args `kind` for command `assign_project_event`", 0), 0u) << bad_kind.error();
  const auto suggested = call("suggest_project", Json{{"title", "Launch"}, {"attendees", Json::array()}});
  ASSERT_TRUE(suggested) << suggested.error();
  // A title equal to a project's name is not enough for a suggestion when there are no attendees.
  // The answer is then null, not an error.
  EXPECT_TRUE(suggested->is_null());
  ASSERT_TRUE(call("delete_project", Json{{"id", id}}));
  std::vector<std::string> changed;
  for (const auto& e : shell_->events())
    if (e.event == "project://changed") changed.push_back(e.text);
  // One event for the creation and one for the deletion. The refused and the reading calls in
  // between add none. The text is raw JSON, hence the quotes around the id.
  EXPECT_EQ(changed, (std::vector<std::string>{"\"" + id + "\"", "\"" + id + "\""}));
  const auto threads = call("chat_threads");
  ASSERT_TRUE(threads) << threads.error();
  EXPECT_TRUE(threads->empty());
}

TEST_F(AppCommands, CalendarCommandsAnswer) {
  set_up();
  // Hours must be a whole number from zero up: -1 and 1.5 are refused, while 0 is accepted and
  // gives an empty list.
  const auto negative = call("calendar_events", Json{{"hours", -1}});
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().rfind("invalid args `hours` for command `calendar_events`", 0), 0u) << negative.error();
  EXPECT_FALSE(call("calendar_events", Json{{"hours", 1.5}}));
  const auto events = call("calendar_events", Json{{"hours", 0}});
  ASSERT_TRUE(events) << events.error();
  EXPECT_EQ(*events, Json::array());

  // Hiding a calendar twice keeps one entry, and hiding it again moves it to the end: the list
  // goes from a, to a and b, to b and a.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(call("set_calendar_hidden", Json{{"id", "macos:a"}, {"hidden", true}}));
  ASSERT_TRUE(call("set_calendar_hidden", Json{{"id", "macos:b"}, {"hidden", true}}));
  const auto hidden = call("set_calendar_hidden", Json{{"id", "macos:a"}, {"hidden", true}});
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_EQ((*hidden)["notetaker"]["hidden_calendars"], (Json{"macos:b", "macos:a"}));
  // Leaving out the hidden flag is an error; it is not read as false.
  EXPECT_FALSE(call("set_calendar_hidden", Json{{"id", "macos:a"}}));

  const auto sources = call("calendar_sources", Json{{"fresh", true}});
  ASSERT_TRUE(sources) << sources.error();
  // With no calendar connected, the errors list stays empty too: having no source is not reported
  // as a failure.
  EXPECT_EQ(*sources, (Json{{"calendars", Json::array()}, {"errors", Json::array()}, {"secret_known", false},
                            {"builtin_client", false}, {"outlook_client", false}}));
  // The string "yes" is not converted to a boolean.
  EXPECT_FALSE(call("calendar_sources", Json{{"fresh", "yes"}}));
  EXPECT_EQ(*call("calendar_catch_up"), Json(nullptr));
  // The headless desktop has no calendar store: access is refused without an error.
  EXPECT_EQ(*call("request_calendar_access"), Json(false));
  // Unlike the access request above, opening the settings page does report an error where there is
  // no such page.
  const auto page = call("calendar_open_system_settings");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().rfind("This computer has no settings page for calendar access", 0), 0u) << page.error();
  EXPECT_EQ(call("outlook_calendar_connect").error(), "this build has no Microsoft client");
  EXPECT_FALSE(call("outlook_calendar_disconnect"));
}

TEST_F(AppCommands, AccountCommandsAnswer) {
  set_up();
  const auto view = call("account_state");
  ASSERT_TRUE(view) << view.error();
  // Having no account is an ordinary state with a successful answer.
  EXPECT_EQ((*view)["status"]["state"], "signed_out");
  const auto out = call("account_sign_out");
  ASSERT_FALSE(out);
  // Signing out while signed out fails, and only one word of its sentence is fixed here.
  EXPECT_NE(out.error().find("everywhere"), std::string::npos) << out.error();
  const auto listed = call("profiles_list");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["max"], 5);
}

TEST_F(AppCommands, TheNotetakerSettingsFollowCallDetectionAndRefuseWrongTypes) {
  AppState& state = set_up();
  // The patch has to do two things, which are checked separately: save the setting and bring the
  // watcher into line with it.
  auto off = call("set_notetaker_settings", Json{{"patch", {{"detect_calls", false}}}});
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(state.meetings.calls.running());
  EXPECT_FALSE(settings_snapshot(state).notetaker.detect_calls);
  ASSERT_TRUE(call("set_notetaker_settings", Json{{"patch", {{"detect_calls", true}}}}));
  EXPECT_TRUE(state.meetings.calls.running());
  // The thread names itself once it runs.
  EXPECT_TRUE(testing::wait_until("the call watcher's thread", std::chrono::seconds(30), [&] { return threads_named("call-watcher") >= 1; }));
  // A wrong type inside the patch, a number in its place and null are refused alike, with the same
  // opening words.
  for (const Json& patch : {Json{{"max_minutes", "long"}}, Json(7), Json(nullptr)}) {
    const auto refused = call("set_notetaker_settings", Json{{"patch", patch}});
    ASSERT_FALSE(refused) << patch.dump();
    EXPECT_TRUE(refused.error().starts_with("invalid settings: ")) << refused.error();
  }
  // The refused patches left the earlier value in place.
  EXPECT_TRUE(settings_snapshot(state).notetaker.detect_calls);
  // A missing patch is an error, not an empty change.
  EXPECT_FALSE(call("set_notetaker_settings", Json::object()));
  // Quitting stops and joins the watcher with the state's other threads (its pauses last 5 s). A
  // joined thread leaves the process's task list a moment after its join returns.
  state.workers.join();
  // The wait is shorter than one of the watcher's 5 s pauses, and the join has already returned,
  // so it only covers the thread's entry leaving the list.
  EXPECT_TRUE(testing::wait_until("the call watcher's thread gone", std::chrono::seconds(2),
                                  [&] { return threads_named("call-watcher") == 0; }));
}

TEST_F(AppCommands, TheBarCardClosesAndTheOutputControlIsReported) {
  AppState& state = set_up();
  // Set directly on the state, so the test needs no card on screen.
  state.bar.card_open = true;
  ASSERT_TRUE(call("close_hud_card"));
  EXPECT_FALSE(state.bar.card_open.load());
  // The first number of a device is its id, with 0 for no default output. The answer is true when
  // there is a device and it has a mute switch or a settable volume, so the last row fails
  // although it has both.
  struct Row {
    const char* name;
    std::shared_ptr<platform::OutputVolume> output;
    bool can;
  };
  using Device = platform::headless::HeadlessOutputVolume::Device;
  const Row rows[] = {
      {"no output control", nullptr, false},
      {"a mute switch", std::make_shared<platform::headless::HeadlessOutputVolume>(Device{7, true, false, false, 0}), true},
      {"a volume only", std::make_shared<platform::headless::HeadlessOutputVolume>(Device{7, false, false, true, 1}), true},
      {"neither", std::make_shared<platform::headless::HeadlessOutputVolume>(Device{7, false, false, false, 1}), false},
      {"no default output", std::make_shared<platform::headless::HeadlessOutputVolume>(Device{0, true, false, true, 1}), false},
  };
  for (const auto& row : rows) {
    // Services are replaced as a whole: the current set is copied, one member is changed and the
    // copy is published. The command has to see the new set on its next call.
    pipeline::Services changed = *state.services.get();
    changed.output = row.output;
    state.services.publish(std::move(changed));
    const auto r = call("output_can_be_muted");
    ASSERT_TRUE(r) << row.name;
    EXPECT_EQ(*r, Json(row.can)) << row.name;
  }
}

TEST_F(AppCommands, TheFrontApplicationComesFromTheDesktop) {
  auto& state = set_up();
  auto fake = platform::headless::FakeDesktop::make();
  fake->add_app(12, "com.example.notes", "Notes Écrites");
  install_desktop(state, fake->desktop());
  const auto front = call("frontmost_app");
  ASSERT_TRUE(front) << front.error();
  // Facts the desktop does not supply are sent as null, so the page finds the same four keys each
  // time.
  EXPECT_EQ(*front, (Json{{"bundle_id", "com.example.notes"},
                          {"app_name", "Notes Écrites"},
                          {"input_language", nullptr},
                          {"window_title", nullptr}}));
  // No front application is an answer, not an error: the four keys stay and hold null.
  fake->bring_to_front(std::nullopt);
  EXPECT_EQ(*call("frontmost_app"),
            (Json{{"bundle_id", nullptr}, {"app_name", nullptr}, {"input_language", nullptr}, {"window_title", nullptr}}));
}

TEST_F(AppCommands, UndoAiEditSwapsTheLastEditBackAndForth) {
  core::MainLoop::init();  // the command runs on the main thread, where its hops run at once
  auto& state = set_up();
  // Asked before an edit is stored, so the refusal does not depend on the desktop.
  EXPECT_EQ(call("undo_ai_edit"), platform::CommandReply(std::unexpected(std::string("there is no AI edit to undo"))));
  auto fake = platform::headless::FakeDesktop::make();
  auto& notes = fake->add_app(12, "com.example.notes", "Notes");
  auto field = fake->add_field(notes, "GOOD MORNING");
  // The edit can be put back into the field only if the field takes text; the last row shows what
  // happens when the selection no longer matches.
  field->editable = true;
  install_desktop(state, fake->desktop());
  **state.insertion.last_ai_edit.lock() = inject::LastAiEdit{"good morning", "GOOD MORNING", true};
  // The presses share one stored edit, so their order matters. The first turns GOOD MORNING into
  // good morning, and the second reverses it. The third is due to give good morning again, but
  // finds other text selected, so it leaves the field alone and uses the clipboard.
  struct Press {
    const char* name;
    const char* selected;  // the field's whole text, selected
    const char* answer;
    const char* field_after;
    const char* clipboard;
  } presses[] = {
      {"the edit is taken back", "GOOD MORNING", "good morning", "good morning", nullptr},
      {"and put in again", "good morning", "GOOD MORNING", "GOOD MORNING", nullptr},
      {"a changed selection gets the clipboard", "something else", "good morning", "something else", "good morning"},
  };
  for (const auto& p : presses) {
    field->value = p.selected;
    // The selection has to cover the whole value. The length is counted in bytes, which equals the
    // characters for these ASCII texts: 12 for GOOD MORNING.
    field->select(0, static_cast<std::int64_t>(std::string_view(p.selected).size()));
    const auto r = call("undo_ai_edit");
    ASSERT_TRUE(r) << p.name << ": " << r.error();
    EXPECT_EQ(*r, Json(p.answer)) << p.name;
    EXPECT_EQ(field->value, std::optional<std::string>(p.field_after)) << p.name;
    // The clipboard is not cleared between presses, so the first two rows also show that a
    // replacement made in the field leaves it empty.
    EXPECT_EQ(fake->pasteboard().read_text(), p.clipboard ? std::optional<std::string>(p.clipboard) : std::nullopt)
        << p.name;
  }
}

TEST_F(AppCommands, RoutingPlanTakesTheLanguagesArgument) {
  set_up();
  const auto plan = call("routing_plan", {{"languages", {"de-AT", "ja"}}});
  ASSERT_TRUE(plan) << plan.error();
  // The region is dropped, so de-AT is planned as de.
  EXPECT_EQ(plan->at("set"), Json::parse(R"(["de","ja"])"));
  EXPECT_EQ(plan->at("margin_bytes"), 536870912);
  // One route for each language in the set.
  EXPECT_EQ(plan->at("routes").size(), 2u);
  // A single language as a plain string is refused; the argument has to be a list.
  const auto bad = call("routing_plan", {{"languages", "de"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid args `languages` for command `routing_plan`: ")) << bad.error();
}

TEST_F(AppCommands, NotesAndInsightsReachTheHistoryStore) {
  set_up();
  const auto created = call("create_note");
  ASSERT_TRUE(created) << created.error();
  // The reply may be the note itself or only its id; both forms are accepted here.
  const auto id = created->is_object() ? created->at("id") : *created;
  // Each row brings its own check, because some compare a whole reply and others only the start of
  // an error or a few fields.
  struct Row {
    const char* name;
    std::string command;
    Json args;
    std::function<bool(const platform::CommandReply&)> holds;
  };
  // The rows run in order on one store: list_notes finds the body that save_note wrote just
  // before. The two refused saves come earlier and must leave no extra note, since the list has to
  // hold exactly one.
  const Row rows[] = {
      {"save_note without id", "save_note", {{"body", "x"}},
       [](const auto& r) {
         // The full sentence is compared here, whereas the row with a fractional id fixes only the
         // beginning.
         return r == platform::CommandReply(std::unexpected(std::string(
                         "invalid args `id` for command `save_note`: command save_note missing required key id")));
       }},
      {"save_note with a fractional id", "save_note", {{"id", 1.5}, {"body", "x"}},
       [](const auto& r) { return !r && r.error().starts_with("invalid args `id` for command `save_note`: "); }},
      {"save_note", "save_note", {{"id", id}, {"body", "milk, eggs"}}, [](const auto& r) { return r == Json(nullptr); }},
      {"list_notes with nothing given", "list_notes", {{"search", nullptr}, {"limit", nullptr}},
       [](const auto& r) { return r && r->is_array() && r->size() == 1 && r->at(0).at("body") == "milk, eggs"; }},
      {"insights of an empty history", "insights", Json::object(),
       [](const auto& r) { return r && r->at("total_dictations") == 0 && r->at("average_wpm").is_null(); }},
  };
  for (const auto& r : rows) {
    const auto got = call(r.command, r.args);
    // A failing row prints the reply or the error, whichever there is; reading the value of a
    // failed reply would be wrong.
    EXPECT_TRUE(r.holds(got)) << r.name << ": " << (got ? got->dump() : got.error());
  }
  // The reply is compared as text, so the order of the keys and the null for a missing average are
  // held as well.
  const auto text = shell_->invoke_text("main", "insights");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->text.starts_with(R"({"total_dictations":0,"total_words":0,"average_wpm":null,)")) << text->text;
}

TEST_F(AppCommands, DeletingAllLocalDataReachesTheMeetingStore) {
  auto& state = set_up();
  const std::string finished = "11111111-1111-4111-8111-111111111111";
  const std::string recording = "22222222-2222-4222-8222-222222222222";
  // Stands in for the sync side, so the test can see which changes the deletion leaves for other
  // devices.
  auto queue = std::make_shared<sync::capture::ChangeQueue>();
  {
    // The guard ends with this block, because the command below needs the same store.
    auto guard = meeting::store::db(state.meetings.db);
    ASSERT_TRUE(guard) << guard.error();
    // Attached before the rows are written. The rows go in by plain SQL, and the single change
    // found at the end shows that they queue nothing themselves.
    guard->get()->sync = queue;
    auto& conn = guard->get()->conn;
    for (const auto& [id, status] : {std::pair{finished, "ready"}, std::pair{recording, "recording"}}) {
      ASSERT_TRUE(db::execute(conn, "INSERT INTO meetings (id, title, started_at, ended_at, status) VALUES (?1, 't', 1, 2, ?2)",
                              {id, std::string(status)}));
      // Each meeting gets a directory, so that the files can be checked as well as the rows.
      std::filesystem::create_directories(*meeting::store::meeting_dir(id));
    }
  }
  const auto r = call("delete_local_data");
  ASSERT_TRUE(r) << r.error();
  auto guard = meeting::store::db(state.meetings.db);
  ASSERT_TRUE(guard) << guard.error();
  std::vector<std::string> left;
  ASSERT_TRUE(db::query_all(guard->get()->conn, "SELECT id FROM meetings", {}, [&](const db::Row& row) -> db::Status {
    // VX_TRY hands a failed read back from the callback, so the query fails instead of listing a
    // wrong id.
    left.push_back(VX_TRY(row.get<std::string>(0)));
    return {};
  }));
  // A meeting still being recorded keeps its row and its directory; only the finished one goes.
  EXPECT_EQ(left, std::vector<std::string>{recording});
  EXPECT_FALSE(std::filesystem::exists(*meeting::store::meeting_dir(finished)));
  EXPECT_TRUE(std::filesystem::exists(*meeting::store::meeting_dir(recording)));
  const auto queued = queue->take_all();
  // The recording meeting must not be queued, or other devices would hear of a deletion that did
  // not happen here.
  ASSERT_EQ(queued.size(), 1u) << "the other devices hear of the finished meeting's deletion";
  EXPECT_EQ(queued[0].key, "meeting:" + finished);
  EXPECT_TRUE(queued[0].deletion());
}

TEST_F(AppCommands, AnImportedSettingsFileTakesOverTheBoundShortcuts) {
  auto& state = set_up();
  core::MainLoop::init();
  {
    // The lock is held only inside this block, since the snapshot below reads the same settings.
    auto g = state.settings.lock();
    ASSERT_TRUE(g);
    (*g)->snippets.items = {{"sig", "signature", "Regards", std::string("Ctrl+Alt+S")}};
  }
  vorbellix::testing::FakeHotkeyThread fake;
  **state.windows.hotkeys.lock() = fake.service();
  // Starting from the current settings keeps the differences to the ones set here: the main
  // shortcut, the hold threshold and the snippets.
  settings::Settings file = settings_snapshot(state);
  file.hotkeys.primary.combo = "Ctrl+Alt+D";
  file.hotkeys.hold_threshold_ms = 300;
  file.snippets.items = {{"brb", "back", "Be right back", std::string("Ctrl+Alt+B")}};
  const auto path = home_.root() / "moved.json";
  const auto text = settings::serialize_settings_pretty(file);
  ASSERT_TRUE(text);
  vorbellix::testing::write_text(path, *text);
  // The scripted answer is given before the command runs, so the dialog has its path as soon as it
  // opens.
  dialogs_->answer_open({path});

  // The dialog is shown on the main thread, which the test's is.
  auto answer = std::async(std::launch::async, [&] { return call("import_settings"); });
  // The command waits on another thread for a dialog that this thread has to show. Called directly
  // from here, it could not return, so the test turns the main loop until the answer is ready.
  ASSERT_TRUE(vorbellix::testing::wait_until("the import's answer", std::chrono::seconds(30), [&] {
    // With false the loop does not block when it has nothing to do, so the answer is looked at
    // again on each round.
    core::MainLoop::get()->iterate(false);
    return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  const auto r = answer.get();
  ASSERT_TRUE(r) << r.error();
  const auto sent = fake.log();
  // Each line has to be there, but their order and other lines are left open. The snippet that is
  // gone from the file has to give up its shortcut, and the new one has to get its own.
  for (const std::string want : {"hold 300ms", "unbind Snippet(\"sig\")", "bind PushToTalk Ctrl+Alt+D",
                                 "bind Snippet(\"brb\") Ctrl+Alt+B"})
    EXPECT_NE(std::find(sent.begin(), sent.end(), want), sent.end()) << want;
  // The state outlives this local fake, so its hold on the service is dropped before the test
  // ends.
  fake.release();
  **state.windows.hotkeys.lock() = nullptr;
}

TEST_F(AppCommands, SettingsChangesAreSavedAndAnnounced) {
  auto& state = set_up();
  const auto r = call("update_settings", {{"patch", {{"privacy", {{"privacy_mode", true}}}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(settings_snapshot(state).privacy.privacy_mode);
  EXPECT_EQ(r->at("privacy").at("privacy_mode"), true);
  // Exactly one announcement: a change announced twice would make listeners refresh twice.
  std::size_t announced = 0;
  for (const auto& e : shell_->events()) announced += e.event == "settings://changed" ? 1 : 0;
  EXPECT_EQ(announced, 1u);
  bool saved = false;
  // The file is looked for by name under the whole home, so the test does not depend on the
  // directory chosen for it.
  for (const auto& f : std::filesystem::recursive_directory_iterator(home_.root()))
    saved = saved || f.path().filename() == "settings.json";
  EXPECT_TRUE(saved);
  EXPECT_EQ(call("save_scratchpad_geometry", {{"geometry", {{"x", 1}, {"y", 2}, {"width", 300}, {"height", 200}}}}),
            Json(nullptr));
  // The page sends whole numbers, and the state holds them as floating point.
  EXPECT_EQ(settings_snapshot(state).scratchpad.geometry.width, 300.0);
  // The refusal names the first field that is missing: x is given, so y is reported although width
  // and height are absent too.
  EXPECT_EQ(call("save_scratchpad_geometry", {{"geometry", {{"x", 1}}}}),
            platform::CommandReply(std::unexpected(std::string(
                "invalid args `geometry` for command `save_scratchpad_geometry`: missing field `y`"))));
}

TEST_F(AppCommands, BarScratchpadAndMainWindowCommands) {
  core::MainLoop::init();
  auto& state = set_up();
  // Counts from the beginning of the test, so callers compare a count taken before with one taken
  // after.
  const auto announced = [&] {
    std::size_t n = 0;
    for (const auto& e : shell_->events()) n += e.event == "settings://changed" ? 1 : 0;
    return n;
  };
  // calls holds the window calls expected after the command's own entry; a refused command has
  // none.
  struct Row {
    const char* name;
    const char* command;
    Json args;
    platform::CommandReply want;
    std::vector<std::string> calls;
  };
  // The rows depend on their order: the first toggle finds the scratchpad hidden and shows it, the
  // second hides it. hide_scratchpad then hides it again without checking. There is no bar in
  // either move_hud row, yet the one without dy complains of the argument, so arguments are read
  // first.
  const Row rows[] = {
      {"move_hud without a bar", "move_hud", {{"dx", 10}, {"dy", 10}},
       std::unexpected(std::string("the dictation bar is not available")), {}},
      {"move_hud without dy", "move_hud", {{"dx", 10}},
       std::unexpected(std::string("invalid args `dy` for command `move_hud`: command move_hud missing required key dy")), {}},
      {"toggle_scratchpad shows the hidden panel at its geometry", "toggle_scratchpad", Json::object(), Json(nullptr),
       {"show scratchpad", "set_size scratchpad 492x412", "set_position scratchpad 320,220", "focus scratchpad"}},
      {"toggle_scratchpad hides the shown panel", "toggle_scratchpad", Json::object(), Json(nullptr), {"hide scratchpad"}},
      {"hide_scratchpad", "hide_scratchpad", Json::object(), Json(nullptr), {"hide scratchpad"}},
      {"open_main_window", "open_main_window", Json::object(), Json(nullptr),
       {"show main", "unminimize main", "focus main", "activate"}},
  };
  for (const auto& r : rows) {
    shell_->clear_calls();
    EXPECT_EQ(call(r.command, r.args), r.want) << r.name;
    // The shell records the invocation itself first, so it heads each expected list.
    std::vector<std::string> want{std::string("invoke ") + r.command};
    want.insert(want.end(), r.calls.begin(), r.calls.end());
    EXPECT_EQ(shell_->calls(), want) << r.name;
  }
  const std::size_t before = announced();
  // Without a bar there is no position to store, so hud_x stays unset, but the command still
  // succeeds and announces once.
  EXPECT_EQ(call("commit_hud_position"), Json(nullptr));
  EXPECT_EQ(announced(), before + 1);
  EXPECT_FALSE(settings_snapshot(state).theme.hud_x);
}

}  // namespace
}  // namespace vorbellix::app

namespace vorbellix::app {
namespace {

TEST_F(AppCommands, DictionarySnippetAndCopyCommandsAreBound) {
  core::MainLoop::init();
  auto& state = set_up();
  auto fake = platform::headless::FakeDesktop::make();
  install_desktop(state, fake->desktop());
  // With nothing dictated there is nothing to suggest, and the answer is an empty list.
  EXPECT_EQ(call("dictionary_suggestions"), Json::array());
  // Dismissing a suggestion that was never listed is not an error.
  EXPECT_EQ(call("dismiss_dictionary_suggestion", {{"from", "kubernetis"}, {"to", "Kubernetes"}}), Json(nullptr));
  const auto accepted = call("accept_dictionary_suggestion", {{"from", "kubernetis"}, {"to", "Kubernetes"}, {"asTerm", true}});
  ASSERT_TRUE(accepted) << accepted.error();
  // With asTerm set, the correct spelling becomes the term and the misheard one its variant.
  EXPECT_EQ(accepted->at("dictionary").at("terms").back(), (Json{{"term", "Kubernetes"}, {"variants", {"kubernetis"}}}));
  std::size_t suggestion_events = 0;
  // A comparison adds 0 or 1. Only events without data are counted: one for the dismissal and one
  // for the acceptance, none for the listing.
  for (const auto& e : shell_->events()) suggestion_events += e.event == "dictionary://suggestions" && e.payload.is_null();
  EXPECT_EQ(suggestion_events, 2u);

  const auto saved = call("save_snippet", {{"snippet", {{"id", "sig"}, {"trigger", "signature"}, {"body", "Ann"}}}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(settings_snapshot(state).snippets.items.size(), 1u);
  // The rules run on the text sent along, so no saved transform is needed.
  EXPECT_EQ(call("preview_rules", {{"steps", Json::array({{{"op", "trim"}}})}, {"text", "  x  "}}), Json("x"));

  // Text made only of white space counts as nothing to copy, while the next call shows that spaces
  // around real words are kept.
  EXPECT_EQ(call("copy_text", {{"text", " \n "}}),
            platform::CommandReply(std::unexpected(std::string("there is nothing to copy"))));
  EXPECT_EQ(call("copy_text", {{"text", "  two words  "}}), Json(nullptr));
  // The copy may still be waiting for the main loop. The loop is turned at most 100 times and
  // stops once the text is there, so a lost copy fails below instead of hanging.
  for (int i = 0; i < 100 && !fake->pasteboard().read_text(); ++i) core::MainLoop::get()->iterate(false);
  EXPECT_EQ(fake->pasteboard().read_text(), "  two words  ");
}

TEST_F(AppCommands, TransformCommandsAndTheHistoryCopyAnswer) {
  core::MainLoop::init();
  auto& state = set_up();
  auto fake = platform::headless::FakeDesktop::make();
  install_desktop(state, fake->desktop());
  {
    // The block ends the lock before a command reads the settings.
    auto g = state.settings.lock();
    settings::Transform shout;
    shout.id = "shout";
    shout.name = "Shout";
    shout.kind = settings::TransformKind::Rules;
    // A rule that puts the text in upper case gives a result that can be compared exactly without
    // a model.
    shout.steps = {{settings::Step::Case{settings::CaseMode::Upper}}};
    shout.hotkey = "Ctrl+Alt+S";
    (*g)->transforms.items.insert((*g)->transforms.items.begin(), shout);
  }
  const auto menu = call("menu_transforms");
  ASSERT_TRUE(menu) << menu.error();
  // Shout and four others. It was inserted at the front, so it comes first and clean moves to
  // second place.
  ASSERT_EQ(menu->size(), 5u);
  EXPECT_EQ(menu->at(0), (Json{{"id", "shout"}, {"name", "Shout"}, {"hotkey", "Ctrl+Alt+S"}}));
  EXPECT_EQ(menu->at(1).at("id"), "clean");

  const auto ready = call("transform_readiness");
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_FALSE(ready->contains("shout")) << "a rules transform needs no model";

  using Reply = platform::CommandReply;
  EXPECT_EQ(call("apply_transform", {{"transformId", "shout"}, {"text", "quiet words"}}), Json("QUIET WORDS"));
  // Blank text is refused even for a transform that could have run on it.
  EXPECT_EQ(call("apply_transform", {{"transformId", "shout"}, {"text", " \n "}}),
            Reply(std::unexpected(std::string("there is nothing to transform"))));
  EXPECT_EQ(call("apply_transform", {{"text", "x"}}),
            Reply(std::unexpected(std::string("invalid args `transformId` for command `apply_transform`: command "
                                              "apply_transform missing required key transformId"))));

  {
    // The lock covers only the insert; the copy commands below read the same history. It guards an
    // optional, which is empty until the history has been opened.
    auto g = state.history.lock();
    ASSERT_TRUE(g && (*g)->has_value());
    ASSERT_TRUE(db::execute((**g)->conn, "INSERT INTO entries (created_at, raw_text, polished_text) VALUES (?1, ?2, ?3)",
                            {std::string("2026-12-01T10:00:00Z"), std::string("um raw"), std::string("Polished.")}));
  }
  // The row inserted above is the first in an empty table, so its id is 1. The polished flag
  // chooses between its two texts.
  EXPECT_EQ(call("copy_history_variant", {{"id", 1}, {"polished", true}}), Json("Polished."));
  EXPECT_EQ(fake->pasteboard().read_text(), "Polished.");
  EXPECT_EQ(call("copy_history_variant", {{"id", 1}, {"polished", false}}), Json("um raw"));
  EXPECT_EQ(fake->pasteboard().read_text(), "um raw");
  // No row has id 2, and the answer says so instead of copying an empty text.
  EXPECT_EQ(call("copy_history_variant", {{"id", 2}, {"polished", false}}),
            Reply(std::unexpected(std::string("that history row is gone"))));
  const auto bad = call("copy_history_variant", {{"id", "1"}, {"polished", false}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid args `id` for command `copy_history_variant`: ")) << bad.error();
  // Neither refused call touched the clipboard, which still holds the last successful copy.
  EXPECT_EQ(fake->pasteboard().read_text(), "um raw");
}

TEST_F(AppCommands, PasteLastPastesTheNewestDictationIntoTheFocusedField) {
  core::MainLoop::init();  // the command runs on the main thread, where its hop runs at once
  auto& state = set_up();
  auto fake = platform::headless::FakeDesktop::make();
  auto& notes = fake->add_app(12, "com.example.notes", "Notes");
  auto field = fake->add_field(notes, "");
  install_desktop(state, fake->desktop());
  using Reply = platform::CommandReply;
  // Asked while the history is open but empty.
  EXPECT_EQ(call("paste_last"), Reply(std::unexpected(std::string("nothing has been dictated yet"))));
  {
    auto g = state.history.lock();
    ASSERT_TRUE(g && (*g)->has_value());
    // The older row has both texts, so pasting it by mistake would give "Older." or "um older" and
    // fail the comparison.
    ASSERT_TRUE(db::execute((**g)->conn, "INSERT INTO entries (created_at, raw_text, polished_text) VALUES (?1, ?2, ?3)",
                            {std::string("2026-12-01T10:00:00+00:00"), std::string("um older"), std::string("Older.")}));
    // The newest one's polishing failed: its raw text is pasted.
    ASSERT_TRUE(db::execute((**g)->conn, "INSERT INTO entries (created_at, raw_text) VALUES (?1, ?2)",
                            {std::string("2026-12-01T11:00:00+00:00"), std::string("see you at noon")}));
  }
  // In the first press nothing can be typed, so the field stays empty and the text is left on the
  // clipboard. In the second it lands in the field with a space after it. A row without a
  // clipboard value leaves the clipboard unchecked.
  struct Press {
    const char* name;
    std::optional<std::string> keys_fail;  // the key-event backend cannot be opened
    const char* field_after;
    std::optional<std::string> clipboard;
  } presses[] = {
      {"no key events: only the clipboard", "no key-event library", "", "see you at noon"},
      {"pasted into the focused field", std::nullopt, "see you at noon ", std::nullopt},
  };
  for (const auto& p : presses) {
    // Set anew for each press; an empty value clears the failure of the row before.
    fake->open_error = p.keys_fail;
    const auto r = call("paste_last");
    ASSERT_TRUE(r) << p.name << ": " << r.error();
    // The answer is the dictated text without the added space, and it is the same whether or not
    // the paste went through.
    EXPECT_EQ(*r, Json("see you at noon")) << p.name;
    EXPECT_EQ(field->value, std::optional<std::string>(p.field_after)) << p.name;
    if (p.clipboard) {
      EXPECT_EQ(fake->pasteboard().read_text(), p.clipboard) << p.name;
    }
  }
}

TEST_F(AppCommands, TheNotetakerStateReadsTheCallAndTheCalendarWhenAsked) {
  auto& state = set_up();
  auto store = std::make_shared<platform::headless::ScriptedCalendar>();
  // Only the system calendar is scripted; the other two clients get empty contexts.
  state.calendars.store(std::make_shared<calendar::Clients>(calendar::google::Context{}, calendar::outlook::Context{}, store));
  // A fatal assertion needs a function that returns nothing, so a failed call is noted here and an
  // empty value handed back for the comparisons to fail on.
  const auto state_now = [&] {
    const auto r = call("notetaker_state");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  };
  EXPECT_EQ(state_now()["call"], Json(nullptr));
  EXPECT_EQ(state_now()["calendar_access"], "not_determined");
  const meeting::calls::detect::DetectedCall found{meeting::calls::CallPlatform::GoogleMeet, "Chromium", "org.chromium.Chromium",
                                            4242, "https://meet.google.com/abc-defg-hij", "abc-defg-hij", "Weekly"};
  state.meetings.calls.set_call(found);
  store->set_status(platform::CalendarAccess::Granted);
  const Json now = state_now();
  // Parsing the dumped text brings the expected call into the same JSON type as the reply.
  EXPECT_EQ(now["call"], Json::parse(meeting::calls::detect::detected_call_json(found).dump()));
  EXPECT_EQ(now["call"]["pid"], 4242);
  EXPECT_EQ(now["calendar_access"], "granted");
  // Both sources change again after the first answer, so a value kept from an earlier call would
  // show up here.
  state.meetings.calls.set_call(std::nullopt);
  store->set_status(platform::CalendarAccess::Denied);
  EXPECT_EQ(state_now()["call"], Json(nullptr));
  EXPECT_EQ(state_now()["calendar_access"], "denied");
}

TEST_F(AppCommands, CallDetectionReadsTheDesktopInstalledAfterTheMeetingServices) {
  auto& state = set_up();
  // Installed before the desktop on purpose: a system captured at this moment would not have the
  // accessibility object of the desktop installed below.
  install_meeting_services(*shell_);
  const platform::Desktop desktop = platform::headless::FakeDesktop::make()->desktop();
  install_desktop(state, desktop);
  EXPECT_EQ(state.meetings.calls.call_system().ax, desktop.accessibility);
}

TEST_F(AppCommands, UsingRoutingEndsTheEngineOffer) {
  auto& state = set_up();
  // The lock lives only as long as this if statement, so the snapshot on the next line can take
  // it.
  if (auto g = state.settings.lock()) (*g)->stt.routing_offer = true;
  // The same plan is read before and after the command, which shows that the command itself turns
  // the offer off.
  EXPECT_FALSE(stt::plan_models(state.speech, settings_snapshot(state)).routing_offer_off);
  ASSERT_TRUE(call("use_routing"));
  EXPECT_TRUE(stt::plan_models(state.speech, settings_snapshot(state)).routing_offer_off);
}

// The same commands with a URL opener that records links instead of starting a browser.
class AppCommandsWithBrowser : public AppCommands {
 protected:
  void SetUp() override {
    // This set-up replaces the base one and does not call it, so the shell here has the opener
    // plugin but no file dialogs.
    shell_ = vorbellix::testing::headless_shell([&](platform::ShellBuilder& b) {
      b.plugin(std::make_unique<platform::plugins::OpenerPlugin>(opener_));
      b.invoke_handler(commands::command_handler(dispatcher_));
    });
    shell_->run({});
  }
  std::shared_ptr<platform::headless::RecordingUrlOpener> opener_ = std::make_shared<platform::headless::RecordingUrlOpener>();
};

TEST_F(AppCommandsWithBrowser, JoinMeetingJudgesTheLinkByItsParsedForm) {
  set_up();
  // opened is the link as it must reach the browser, which may differ from the text sent in.
  struct Row {
    const char* link;
    std::optional<std::string> opened;  // none: refused
  } rows[] = {
      {"https://meet.google.com/abc-defg-hij", "https://meet.google.com/abc-defg-hij"},
      {" https://meet.google.com/abc-defg-hij", "https://meet.google.com/abc-defg-hij"},
      {"HTTPS://zoom.us/j/123?pwd=x1", "https://zoom.us/j/123?pwd=x1"},
      {"\tHttps://meet.google.com/abc-defg-hij \n", "https://meet.google.com/abc-defg-hij"},
      {"http://meet.google.com/abc-defg-hij", std::nullopt},
      {" https://evil.example/meet.google.com", std::nullopt},
      {"javascript:alert(1)//meet.google.com", std::nullopt},
  };
  // Accepted links lose the white space around them and get a lower-case scheme. Plain http is
  // refused even for a known host, and a known host name counts only as the host: in a path, or
  // after another scheme, it does not help.
  for (const auto& row : rows) {
    opener_->opened.clear();
    // Notes are turned off in the call, so the row is about the link alone.
    const Json event{{"id", "ev1"}, {"title", "Weekly"}, {"conference_url", row.link}};
    const auto r = call("join_meeting", Json{{"event", event}, {"takeNotes", false}});
    if (row.opened) {
      ASSERT_TRUE(r) << row.link << ": " << r.error();
      EXPECT_EQ(*r, Json(nullptr)) << row.link;
      // Exactly one link is opened, in its cleaned form and with its query kept.
      EXPECT_EQ(opener_->opened, std::vector<std::string>{*row.opened}) << row.link;
    } else {
      ASSERT_FALSE(r) << row.link;
      // Each refused link gets the same sentence, whatever the reason, and nothing reaches the
      // opener.
      EXPECT_EQ(r.error(), "that link is not a meeting link Vorbellix opens") << row.link;
      EXPECT_TRUE(opener_->opened.empty()) << row.link;
    }
  }
}

}  // namespace
}  // namespace vorbellix::app
