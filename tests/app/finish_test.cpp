// A headless finishing of dictations: a stopped recording handed to the finishing task, a scripted
// speech engine, the history in a temporary home, and delivery into an application of the fake
// desktop on the main loop the test pumps.
#include "pipeline/dictation.hpp"
#include "pipeline/dictation/finishing.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "app/audio_fixture.hpp"


#include "app/dictation_services.hpp"
#include "app/internal/selection.hpp"
#include "app/shell_fixture.hpp"
#include "app/state.hpp"
#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "db/query.hpp"
#include "dictionary/prompt_terms.hpp"
#include "fakes/launched_profile.hpp"
#include "fakes/temp_home.hpp"
#include "fakes/wait.hpp"
#include "history/db.hpp"
#include "llm/prompt.hpp"
#include "meeting/lines/ask_context.hpp"
#include "meeting/store/session_db.hpp"
#include "pipeline/fake_engine.hpp"
#include "pipeline/transforms/catalog.hpp"
#include "platform/headless/desktop.hpp"
#include "selection/command_mode.hpp"
#include "selection/scripted_provider.hpp"

namespace vorbellix::app {
namespace {

using pipeline::PipelineState;
using pipeline::check_microphone_delivery;
using pipeline::DeliveryJob;
using pipeline::result_payload;
using pipeline::timing_line;
using pipeline::count_term_uses_task;
using pipeline::delivered_latency;
using pipeline::fallback_engine;
using pipeline::finish_dictation;
using pipeline::kInsertEvent;
using pipeline::kOwnBundleId;
using pipeline::kResultEvent;
using pipeline::latency_json;
using pipeline::next_substitution_notice;
using Strings = std::vector<std::string>;

// At this rate a recording's length follows from its sample count: kRate * 2 samples are 2000 ms,
// and the 80000 samples used further down are 5000 ms.
constexpr std::uint32_t kRate = 16000;

using vorbellix::testing::tone;

// The outcome is set before the task is returned, so its future is ready at once and the finishing
// has nothing to wait for. The index is the piece's place in the dictation, whatever its place in
// the list.
pipeline::PieceTask piece(std::optional<std::string> text, std::uint32_t index) {
  std::promise<pipeline::PieceOutcome> p;
  p.set_value(pipeline::PieceResult{std::move(text), std::string("en"), index, 40});
  return {{}, p.get_future().share()};
}
// The failure travels as an error value inside the outcome, not as an exception, so reading the
// future succeeds and the finishing has to look into the outcome to notice it.
pipeline::PieceTask aborted_piece() {
  std::promise<pipeline::PieceOutcome> p;
  p.set_value(std::unexpected(std::string("the piece task was aborted")));
  return {{}, p.get_future().share()};
}

class Finish : public ::testing::Test {
 protected:
  // Sets defaults that a test may still change before start(), which hands settings_ to the state.
  // The log level goes down to Debug so that the messages the tests look for reach the capture.
  void SetUp() override {
    level_ = core::log::level();
    core::log::set_level(core::log::Level::Debug);
    loop_ = &core::MainLoop::init();
    settings_.audio.vad_enabled = false;
    settings_.stt.active_provider = "test.engine";
    settings_.stt.active_model = "test-model";
    settings_.polish.enabled = false;
    settings_.snippets.items.clear();
    engine_->answer("hello world", "en");
  }
  // A test that never called start() has no state and skips the wait. The result of the poll is
  // dropped, so a job that outlasts the 30 seconds does not by itself fail the test.
  void TearDown() override {
    // A delivered dictation's row jobs (its kept audio, its term counts) run on the process's blocking
    // pool, each holding the state; they end here, before the next test rewrites the environment
    // (its temporary home) that they read from their threads.
    if (state_) (void)vorbellix::testing::poll_until(std::chrono::seconds(30), [&] { return state_.use_count() <= state_refs_; });
    // The level is global to the process, so the one found in SetUp() is put back for the tests
    // that follow.
    core::log::set_level(level_);
  }

  // Builds the running application from the members: the state, its history in the temporary home,
  // the fake desktop with a focused target, and the services. Settings, clock, models and engine
  // are therefore chosen before this call.
  void start() {
    state_ = std::make_shared<AppState>(settings_, launched_.runtime(), clock_);
    ASSERT_TRUE(manage_state(*shell_, state_));
    auto conn = history::db::open(home_.data_home() / "profile");
    ASSERT_TRUE(conn) << conn.error().message();
    // A state made for this test: its history lock cannot be poisoned yet.
    (void)state_->history.with([&](std::optional<history::HistoryDb>& h) { h.emplace(history::HistoryDb{nullptr, std::move(*conn)}); });
    **state_->insertion.desktop.lock() = fake_->desktop();
    // The application added to the desktop and the recorded front application carry the same
    // bundle id and name, so the place the text is delivered to agrees with what the history row
    // says.
    auto& target = fake_->add_app(42, std::string("com.example.notes"), std::string("Notes"));
    field_ = fake_->add_field(target, "");
    **state_->front.front_app.lock() = front_app::FrontApp{std::string("com.example.notes"), std::string("Notes"),
                                                     std::nullopt, std::nullopt, std::nullopt};
    // The bar and cue callbacks only write to main_log_, which lets a test ask for a sound that
    // was played, such as "cue Error", without any audio.
    pipeline::Services s;
    s.place_bar = [this](platform::Shell&, pipeline::BarLook look) { note("bar " + std::to_string(std::to_underlying(look))); };
    s.play_cue = [this](audio::feedback::SoundCue cue, const settings::Sounds&) {
      note("cue " + std::string(audio::feedback::cue_name(cue)));
    };
    s.models = models_;
    s.effects = std::make_shared<DictationEffects>(*shell_);
    state_->services.publish(std::move(s));
    // Taken last, once the shell and the services are set up, so that TearDown() can tell a job's
    // extra reference from the lasting ones.
    state_refs_ = state_.use_count();
  }

  // Builds what a stopped recording hands over. It reads the state's cancel generation, so it can
  // be called only after start(), and it takes settings_, engine_ and covered_ as they are at that
  // moment.
  pipeline::DictationJob job(std::vector<float> samples, std::uint64_t recording_ms) {
    pipeline::DictationJob j;
    j.settings = settings_;
    j.app = shell_.get();
    j.timings.mark = std::chrono::steady_clock::now();
    pipeline::CapturedAudio audio;
    audio.samples = std::move(samples);
    audio.sample_rate = kRate;
    // Samples before this position were already transcribed as pieces during the recording. With
    // covered_ at 0 the whole recording goes to the engine.
    audio.piece_end = covered_;
    j.audio = std::move(audio);
    j.engine = engine_;
    j.recording_ms = recording_ms;
    // A cancel raises the generation in the state. This job keeps the old number, and the
    // difference is how the finishing learns that its result is no longer wanted.
    j.cancel_generation = state_->dictation.cancel_generation.load();
    return j;
  }

  // Runs the finishing task as the stop hands it over, then the main loop until delivery ran.
  void finish(pipeline::DictationJob j) {
    **state_->dictation.pipeline.lock() = PipelineState::Transcribing;
    // The pipeline state is written directly just above, without an event, which is why the
    // expected event lists begin with the state after transcribing.
    finish_dictation(std::move(j));
    // The loop stops early on a result event. Runs that send none, such as command mode or a
    // cancelled dictation, use up the 200 turns and then end normally.
    for (int i = 0; i < 200 && !delivered(); ++i) loop_->iterate(false);
    for (int i = 0; i < 20; ++i) loop_->iterate(false);  // what delivery posted after it
  }
  // The mark is cut to the list's length, so a mark beyond the end gives an empty list instead of
  // an iterator past it.
  std::vector<platform::headless::EmittedEvent> since_mark() {
    auto all = shell_->events();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())), all.end()};
  }
  bool delivered() {
    for (const auto& e : since_mark())
      if (e.event == kResultEvent) return true;
    return false;
  }
  // The lock lets a callback write from whichever thread it runs on. Tests take the same mutex
  // when they read or clear main_log_.
  void note(std::string what) {
    std::lock_guard<std::mutex> l(m_);
    main_log_.push_back(std::move(what));
  }
  // Turns the events since the mark into short lines: a state event becomes "state idle", an error
  // becomes "error audio: audio: device lost" from its code and message, and other events stay as
  // their bare names.
  Strings events() {
    Strings out;
    for (const auto& e : since_mark()) {
      // Hover events concern the bar and not the dictation, so they are left out to keep the
      // expected lists exact.
      if (e.event == "hud://hover") continue;
      if (e.event == "pipeline://state") {
        out.push_back("state " + e.payload["state"].get<std::string>());
      } else if (e.event == "pipeline://error") {
        out.push_back("error " + e.payload["code"].get<std::string>() + ": " + e.payload["message"].get<std::string>());
      } else {
        out.push_back(e.event);
      }
    }
    return out;
  }
  // Returns the first result since the mark, so a test with several dictations moves mark_ before
  // each one or it would read an older payload.
  std::optional<core::json::Json> result() {
    for (const auto& e : since_mark())
      if (e.event == kResultEvent) return e.payload;
    return std::nullopt;
  }
  // Searches from the oldest record and returns the full message, not just the prefix. Clear logs_
  // between two dictations when the second one's message matters.
  std::optional<std::string> logged_starting(std::string_view prefix) {
    for (const auto& r : logs_.records())
      if (r.message.starts_with(prefix)) return r.message;
    return std::nullopt;
  }
  struct Row {
    std::string raw;
    std::optional<std::string> polished, mode, app, language, llm_provider, latency, applied;
    std::string stt_provider, stt_model;
    // The starting value is neither 0 nor 1, so a row whose column was not read cannot pass for a
    // failed or a successful insertion.
    std::int64_t injected = -1;
  };
  // Rows come in the order of their ids, so back() is the latest dictation. The history lock is
  // held until the list is complete.
  std::vector<Row> rows() {
    std::vector<Row> out;
    auto g = state_->history.lock();
    auto& conn = (**g)->conn;
    (void)db::query_all(conn,
                        "SELECT raw_text, polished_text, mode_id, app_bundle_id, language, llm_provider, latency_ms_json,"
                        " applied, stt_provider, stt_model, injected_ok FROM entries ORDER BY id",
                        {}, [&](const db::Row& r) {
                          Row row;
                          // The numbers passed to get() are positions in the SELECT list above, so
                          // a column added or moved there has to be moved here too. Columns that
                          // may be NULL are read as optionals.
                          row.raw = *r.get<std::string>(0);
                          row.polished = *r.get<std::optional<std::string>>(1);
                          row.mode = *r.get<std::optional<std::string>>(2);
                          row.app = *r.get<std::optional<std::string>>(3);
                          row.language = *r.get<std::optional<std::string>>(4);
                          row.llm_provider = *r.get<std::optional<std::string>>(5);
                          row.latency = *r.get<std::optional<std::string>>(6);
                          row.applied = *r.get<std::optional<std::string>>(7);
                          row.stt_provider = *r.get<std::string>(8);
                          row.stt_model = *r.get<std::string>(9);
                          row.injected = *r.get<std::int64_t>(10);
                          out.push_back(std::move(row));
                        });
    return out;
  }
  // Looks at the fake desktop's events from the start of the test, not from mark_. The six
  // characters of "paste " are cut off and the rest is kept as it is, so a separating space at the
  // front of the text stays visible.
  Strings pasted() {
    Strings out;
    for (const auto& e : fake_->events())
      if (e.starts_with("paste ")) out.push_back(e.substr(6));
    return out;
  }

  // Declared first and so destroyed last: the state and its open database, declared below, are
  // gone before the temporary home is.
  vorbellix::testing::TempHome home_;
  // A fresh account runtime per case: accounts are off here whatever an earlier test of the program
  // turned on, so no usage is recorded.
  vorbellix::testing::LaunchedProfile launched_;
  core::log::Level level_ = core::log::Level::Info;
  core::log::Capture logs_;
  core::MainLoop* loop_ = nullptr;
  std::shared_ptr<platform::headless::HeadlessShell> shell_ = vorbellix::testing::headless_shell();
  std::shared_ptr<platform::headless::FakeDesktop> fake_ = platform::headless::FakeDesktop::make();
  std::shared_ptr<platform::headless::FakeElement> field_;
  // Shared with the job, so a test can script the engine beforehand and read its calls after the
  // finishing. Replacing the pointer works as long as it happens before job().
  std::shared_ptr<pipeline::testing::ScriptedEngine> engine_ = std::make_shared<pipeline::testing::ScriptedEngine>("test.engine");
  settings::Settings settings_;
  pipeline::polish::ModelAccess models_;
  std::shared_ptr<AppState> state_;
  // The holders of the state once the test has started it: the test's own and the shell's.
  long state_refs_ = 0;
  // The dictation's clock; a test that moves time by hand sets its own before start().
  std::shared_ptr<const core::Clock> clock_ = std::make_shared<core::SystemClock>();
  std::uint64_t covered_ = 0;
  // Index into the shell's events where the current dictation begins. It stays 0 in tests with a
  // single dictation.
  std::size_t mark_ = 0;
  std::mutex m_;
  Strings main_log_;
};

TEST_F(Finish, DeliversIntoTheFrontApplicationAndWritesTheRow) {
  start();
  finish(job(tone(kRate * 2), 2000));

  // Polishing is off, so no "state polishing" appears here. The result is sent between the two
  // states, before the pipeline is reported idle.
  EXPECT_EQ(events(), (Strings{"state injecting", "pipeline://result", "state idle"}));
  // The engine answered "hello world"; the capital comes from the rule-based clean-up, which runs
  // even though the model clean-up is disabled.
  EXPECT_EQ(field_->value, std::optional<std::string>("Hello world"));
  const auto payload = result();
  ASSERT_TRUE(payload);
  // A job with nothing but its text shows the payload's fixed shape: no polished text is null and
  // not an empty string, and an empty timing map gives a latency of 0.
  DeliveryJob sample;
  sample.text = "hello world";
  EXPECT_EQ(core::json::compact(result_payload(sample, true)),
            R"({"session_id":"","raw":"hello world","polished":null,"latency_ms":0,"injected_ok":true})");
  EXPECT_EQ((*payload)["raw"], "Hello world");
  EXPECT_TRUE((*payload)["polished"].is_null());
  EXPECT_EQ((*payload)["injected_ok"], true);
  EXPECT_EQ((*payload)["session_id"], "");
  // What the pages get, byte for byte: the members in the order the payloads are built.
  std::vector<std::string> sent;
  for (const auto& e : since_mark())
    if (e.event == "pipeline://state" || e.event == kResultEvent) sent.push_back(e.text);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], R"({"session_id":"","state":"injecting","mode_id":null,"mode_name":null})");
  EXPECT_TRUE(sent[1].starts_with(R"({"session_id":"","raw":"Hello world","polished":null,"latency_ms":)")) << sent[1];
  EXPECT_TRUE(sent[1].ends_with(R"(,"injected_ok":true})")) << sent[1];
  EXPECT_EQ(sent[2], R"({"session_id":"","state":"idle","mode_id":null,"mode_name":null})");

  const auto list = rows();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].raw, "Hello world");
  EXPECT_EQ(list[0].polished, std::nullopt);
  EXPECT_EQ(list[0].app, std::optional<std::string>("com.example.notes"));
  EXPECT_EQ(list[0].language, std::optional<std::string>("en"));
  EXPECT_EQ(list[0].llm_provider, std::nullopt);
  EXPECT_EQ(list[0].stt_provider, "test.engine");
  EXPECT_EQ(list[0].stt_model, "test-model");  // the engine reported none
  EXPECT_EQ(list[0].injected, 1);
  EXPECT_EQ(list[0].applied, std::optional<std::string>(R"({"dictionary":0,"transforms":[]})"));
  ASSERT_TRUE(list[0].latency);
  // The recording stage is the 2000 ms given to job() and not a measured time, so its value can be
  // compared exactly while the later stages cannot.
  EXPECT_TRUE(list[0].latency->starts_with(R"({"recording":2000,"prepare":)")) << *list[0].latency;

  const auto timing = logged_starting("dictation timing: ");
  ASSERT_TRUE(timing);
  // The stage times vary from run to run, so only the labels are looked for. The 11 characters are
  // those of "Hello world": five, a space and five.
  for (const char* stage : {"— stop ", ", stt ", ", gate ", ", cleanup ", ", history ", ", inject ", "(of which prepare ",
                            ", rules ", "; stt test.engine/-, cleanup none, 11 chars"}) {
    EXPECT_NE(timing->find(stage), std::string::npos) << stage << " in " << *timing;
  }
  EXPECT_TRUE(logged_starting("dictation complete: 11 chars, language Some(\"en\")"));
  EXPECT_EQ(read_pipeline_state(state_->dictation.pipeline), PipelineState::Idle);
}

// In a code editor the shortcut's key grab holds its read back until the keys are up, so the read
// may still be going when the finish wants what the editor shows: the finish waits for it.
TEST_F(Finish, WaitsForTheCodeEditorsReadStillGoing) {
  start();
  // The promise is shared with the reader thread, which fulfils it, while the future stored in the
  // state is what the finishing waits on.
  auto done = std::make_shared<std::promise<void>>();
  **state_->insertion.editor_read.lock() = context::EditorRead{done->get_future().share(), std::stop_source{}};
  // The read ends once the finish has cleaned the text, right before the code editor's step.
  std::jthread reader([this, done] {
    (void)vorbellix::testing::poll_until(std::chrono::seconds(30), [&] { return logged_starting("transform ").has_value(); },
                                         std::chrono::milliseconds(1));
    // The context names the same bundle id as the front application set below, so it counts as
    // belonging to the editor that gets the text.
    auto shown = std::make_shared<context::EditorContext>();
    shown->bundle_id = "com.microsoft.VSCode";
    shown->names = {"helloWorld"};
    **state_->insertion.editor_context.lock() = std::move(shown);
    // The context is stored before the promise is fulfilled. In the other order the finishing
    // could wake up and find no names to use.
    done->set_value();
  });
  state_->front.front_app.lock().value()->bundle_id = "com.microsoft.VSCode";
  finish(job(tone(kRate * 2), 2000));
  // The cleaned text "Hello world" matches the identifier the editor shows and is written in its
  // spelling. Without the wait the names would arrive too late and the plain words would be
  // delivered.
  EXPECT_EQ(field_->value, std::optional<std::string>("helloWorld"));
}

TEST_F(Finish, ReadAheadPieces) {
  struct Case {
    const char* name;
    std::vector<pipeline::PieceTask> pieces;
    std::uint64_t covered;
    // With 80000 samples recorded and 48000 covered by pieces, 80000 - 48000 = 32000 remain as the
    // tail. When a piece is missing the covered part cannot be trusted, and all 80000 go to the
    // engine.
    std::size_t transcribed;  // samples the engine got
    std::string text;
    const char* log;
  } cases[] = {
      {"three pieces and a tail", {piece("one two", 0), piece("five", 2), piece("three four", 1)}, 48000, 32000,
       "One two three four five hello world",
       "3 piece(s) were transcribed during the recording; 32000 samples left as the tail"},
      {"an aborted piece", {piece("one two", 0), aborted_piece(), piece("five", 2)}, 48000, 80000, "Hello world",
       "a piece of this dictation is missing; transcribing the whole recording"},
      {"silent pieces", {piece("", 0), piece(" ", 1)}, 48000, 32000, "Hello world", nullptr},
  };
  start();
  for (auto& c : cases) {
    mark_ = shell_->events().size();
    logs_.clear();
    engine_->calls.clear();
    // job() copies this into the audio's piece_end, so it is set before the job is built.
    covered_ = c.covered;
    {
      auto g = state_->press.ahead_pieces.lock();
      // The pieces are stored in the order of the case, which is 0, 2, 1 in the first one. The
      // expected text follows the index, so the finishing has to put them in order itself. The
      // guard ends before finish(), which takes the same list.
      for (auto& p : c.pieces) (*g)->push_back(std::make_shared<pipeline::PieceTask>(std::move(p)));
    }
    finish(job(tone(80000), 5000));
    // One engine call in each case: for the tail when the pieces are usable, for the whole
    // recording when one is missing. The engine is not asked piece by piece.
    ASSERT_EQ(engine_->calls.size(), 1u) << c.name;
    EXPECT_EQ(engine_->calls[0].samples, c.transcribed) << c.name;
    ASSERT_TRUE(result()) << c.name;
    // Texts are joined with single spaces, the tail last: "one two", "three four", "five", "hello
    // world". Empty and blank pieces add neither words nor extra spaces.
    EXPECT_EQ((*result())["raw"], c.text) << c.name;
    if (c.log) {
      EXPECT_TRUE(logged_starting(c.log)) << c.name;
    } else {
      EXPECT_FALSE(logged_starting("3 piece(s) were") || logged_starting("a piece of this")) << c.name;
    }
    // The list is emptied even when the pieces were rejected; otherwise they would end up in the
    // text of the next dictation.
    EXPECT_TRUE((*state_->press.ahead_pieces.lock())->empty()) << c.name;
  }
  // The whole recording counts as the recording's length, not the tail.
  EXPECT_TRUE(rows().back().latency->starts_with(R"({"recording":5000,)"));
  EXPECT_EQ(**state_->dictation.latest_language.lock(), std::optional<std::string>("en"));
}

// A dictation into this program's own windows: the page of the main window takes it through
// "pipeline://insert", unless the scratchpad panel has the keyboard (the injector then types into
// it like into any other application) or the main window is hidden.
TEST_F(Finish, OwnWindowsTakeTheTextByTheirWay) {
  struct Case {
    const char* name;
    // The scratchpad's focus outranks a visible main window: in the first case both hold, and the
    // text is still typed into the panel.
    bool scratchpad_focused;
    bool main_visible;
    bool via_page;
  } cases[] = {
      {"the scratchpad has the keyboard", true, true, false},
      {"the main window shows", false, true, true},
      {"the main window is hidden", false, false, false},
  };
  start();
  shell_->run({});  // the shell's windows come with its run
  // The application carries this program's own bundle id, which is what sends the finishing down
  // the path for its own windows.
  auto& own = fake_->add_app(7, std::string(kOwnBundleId), std::string("Vorbellix"));
  auto panel = fake_->add_field(own, "");
  **state_->front.front_app.lock() =
      front_app::FrontApp{std::string(kOwnBundleId), std::string("Vorbellix"), std::nullopt, std::nullopt,
                          std::nullopt};
  for (const auto& c : cases) {
    mark_ = shell_->events().size();
    // Emptied with the cursor at the start, so text of the previous case neither stays in the
    // panel nor causes a space in front of the next one.
    panel->value = "";
    panel->select(0, 0);
    ASSERT_TRUE(c.main_visible ? shell_->show("main") : shell_->hide("main"));
    ASSERT_TRUE(shell_->set_focus(c.scratchpad_focused ? "scratchpad" : "main"));
    finish(job(tone(kRate), 1000));
    const Strings got = events();
    EXPECT_EQ(std::count(got.begin(), got.end(), std::string(kInsertEvent)), c.via_page ? 1 : 0) << c.name;
    if (c.via_page) {
      for (const auto& e : since_mark())
        if (e.event == kInsertEvent) {
          EXPECT_EQ(e.payload, core::json::Json("Hello world")) << c.name;
        }
    }
    // The two ways exclude each other: when the page gets the insert event the panel must stay
    // empty, or the user would have the text twice.
    EXPECT_EQ(panel->value, std::optional<std::string>(c.via_page ? "" : "Hello world")) << c.name;
    ASSERT_TRUE(result()) << c.name;
    // Handing the text to the page counts as a successful insertion, just like typing it.
    EXPECT_EQ((*result())["injected_ok"], true) << c.name;
  }
}

TEST_F(Finish, InjectorFailureLeavesTheTextOnThePasteboard) {
  // Set before the dictation runs, so the paste keystroke fails after the text has already been
  // put on the pasteboard.
  fake_->click_error = "no key events here";
  start();
  finish(job(tone(kRate), 1000));
  const Strings got = events();
  ASSERT_GE(got.size(), 2u);
  // The first event is the injecting state and the error follows it. Only the beginning is
  // compared, because the end of the message comes from the failing layer.
  EXPECT_TRUE(got[1].starts_with("error inject: Copied to clipboard \u2014 paste failed: ")) << got[1];
  EXPECT_EQ((*result())["injected_ok"], false);
  // The text stays on the pasteboard after a failure, so the user can still paste it by hand. The
  // row is written as well, with injected 0.
  EXPECT_EQ(fake_->pasteboard().read_text(), std::optional<std::string>("Hello world"));
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].injected, 0);
  EXPECT_EQ(rows()[0].raw, "Hello world");
  std::lock_guard<std::mutex> l(m_);
  EXPECT_NE(std::find(main_log_.begin(), main_log_.end(), "cue Error"), main_log_.end());
}

TEST_F(Finish, APasteSentWhileAltIsStillHeldIsNotRecordedAsInjected) {
  fake_->user_held = {"Alt"};
  start();
  finish(job(tone(kRate), 1000));
  const Strings got = events();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[1], "error inject: Copied to clipboard \u2014 paste failed: the paste was never confirmed by the "
                    "focused app: Alt was still held down");
  EXPECT_EQ((*result())["injected_ok"], false);
  // Nothing reached the field, so the payload and the row both have to say that the insertion
  // failed, although the paste was sent.
  EXPECT_EQ(field_->value, "");
  EXPECT_EQ(fake_->pasteboard().read_text(), std::optional<std::string>("Hello world"));
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].injected, 0);
}

// An engine that, while it transcribes, lets the user cancel and start the next dictation.
class CancellingEngine : public pipeline::testing::ScriptedEngine {
 public:
  // Takes the address of the fixture's pointer and not its value, because the engine is made
  // before start() creates the state. The pointer is followed only once transcribe() runs.
  CancellingEngine(std::shared_ptr<AppState>* state) : ScriptedEngine("test.engine"), state_(state) {}
  // Both changes happen before the transcript is returned, so the finishing gets a good answer for
  // a dictation that is already cancelled while the pipeline belongs to the next one.
  std::expected<stt::Transcript, stt::SttError> transcribe(stt::AudioClip clip, const stt::TranscribeOptions& o) override {
    (*state_)->dictation.cancel_generation.fetch_add(1);
    **(*state_)->dictation.pipeline.lock() = PipelineState::Recording;  // the next dictation is under way
    return ScriptedEngine::transcribe(std::move(clip), o);
  }

 private:
  std::shared_ptr<AppState>* state_;
};

TEST_F(Finish, CancelWhileTranscribingDeliversNothingAndLeavesTheNextDictationAlone) {
  auto cancelling = std::make_shared<CancellingEngine>(&state_);
  cancelling->answer("hello world", "en");
  engine_ = cancelling;
  start();
  // The job is made before the engine runs and so holds the generation from before the cancel.
  auto j = job(tone(kRate), 1000);
  **state_->dictation.pipeline.lock() = PipelineState::Transcribing;
  finish_dictation(std::move(j));
  // No result event will come, so the loop is turned a fixed number of times to give an unwanted
  // delivery the chance to show itself.
  for (int i = 0; i < 50; ++i) loop_->iterate(false);
  EXPECT_EQ(events(), Strings{});
  // The finishing must not report idle here. The state now describes the next recording, and
  // resetting it would end that one from the user's point of view.
  EXPECT_EQ(read_pipeline_state(state_->dictation.pipeline), PipelineState::Recording);
  EXPECT_EQ(field_->value, std::optional<std::string>(""));
  EXPECT_TRUE(logged_starting("result discarded: cancelled while transcribing"));
  ASSERT_EQ(rows().size(), 1u);  // the row stays
  EXPECT_EQ(rows()[0].injected, 0);
}

// The speech session of the finishing gets the dictation's cancel and the fallback engine of the
// services: a cancel during a retry wait ends the retries, and a failed engine gives way to the
// fallback engine the services make.
TEST_F(Finish, TheSpeechSessionIsCancelledWithTheDictationAndFallsBack) {
  struct Row {
    const char* name;
    stt::SttError failure;
    bool cancel_on_first_call;
    // One call in both rows for different reasons: the network error would be retried but the
    // cancel ends the wait, while the provider error goes to the fallback without a second
    // attempt.
    std::size_t primary_calls;
    std::size_t fallback_calls;
    Strings events;
  };
  const Row rows[] = {
      {"a cancel during the retry wait: no second attempt, no fallback", stt::SttError::network("offline"), true, 1, 0,
       {}},
      {"a failing engine gives way to the fallback engine", stt::SttError::provider("boom"), false, 1, 1,
       {"state injecting", "error fallback: Transcribed with test.fallback \u2014 test.engine did not answer",
        std::string(kResultEvent), "state idle"}},
  };
  settings_.stt.fallback_on_error = true;
  settings_.stt.fallback_provider = "test.fallback";
  start();
  for (const auto& row : rows) {
    mark_ = shell_->events().size();
    auto primary = std::make_shared<pipeline::testing::ScriptedEngine>("test.engine");
    primary->fail(row.failure);
    // Raises the generation during the first attempt, so the cancel is already visible when the
    // wait before a retry begins.
    if (row.cancel_on_first_call) primary->on_call = [this] { state_->dictation.cancel_generation.fetch_add(1); };
    // The counter is shared because the finishing owns the fallback engine it is given, so the
    // test cannot look into that engine afterwards.
    auto fallback_calls = std::make_shared<std::size_t>(0);
    std::vector<std::string> keys_asked;
    {
      // Works on a copy of the published services and publishes the changed copy, so the models,
      // cues and effects from start() stay in place. Each row replaces the hooks of the one
      // before.
      pipeline::Services changed = *state_->services.get();
      changed.fallback_engine = [fallback_calls](const pipeline::session::FallbackTarget& target,
                                               const settings::Settings&) -> std::unique_ptr<stt::SttEngine> {
        EXPECT_EQ(target.provider_id, "test.fallback");
        auto engine = std::make_unique<pipeline::testing::ScriptedEngine>("test.fallback", false, false);
        engine->answer("from the fallback", "en");
        engine->on_call = [fallback_calls] { ++*fallback_calls; };
        return engine;
      };
      // Answers that a key exists and records who was asked about. The check below shows that the
      // fallback provider is asked for once and the failing engine not at all.
      changed.has_key = [&keys_asked](std::string_view id) {
        keys_asked.emplace_back(id);
        return true;
      };
      state_->services.publish(std::move(changed));
    }
    auto j = job(tone(kRate), 1000);
    j.engine = primary;
    finish(std::move(j));
    EXPECT_EQ(primary->calls.size(), row.primary_calls) << row.name;
    EXPECT_EQ(*fallback_calls, row.fallback_calls) << row.name;
    EXPECT_EQ(events(), row.events) << row.name;
    if (row.fallback_calls) {
      EXPECT_EQ(keys_asked, Strings{"test.fallback"}) << row.name;
      // There is no space in front, because the cancelled row before this one left the field
      // empty.
      EXPECT_EQ(field_->value, std::optional<std::string>("From the fallback")) << row.name;
    }
  }
}

TEST_F(Finish, EndsWithoutDelivery) {
  struct Case {
    const char* name;
    // Applied to a finished job just before it is handed over, so each case differs from an
    // ordinary dictation in this one point.
    std::function<void(pipeline::DictationJob&)> change;
    Strings events;
    bool cue;
  } cases[] = {
      {"capture error",
       [](pipeline::DictationJob& j) {
         // The audio is replaced by an error, so there is nothing to transcribe. The kind gives
         // the event its code "audio" and also the prefix of its message.
         j.audio = std::unexpected(pipeline::DictationError{pipeline::DictationError::Kind::Audio, "device lost"});
       },
       {"error audio: audio: device lost", "state idle"}, false},
      {"no speech", [](pipeline::DictationJob& j) { j.audio->samples.clear(); }, {"state idle"}, false},
      {"engine error",
       [](pipeline::DictationJob& j) {
         auto failing = std::make_shared<pipeline::testing::ScriptedEngine>("test.engine");
         failing->fail(stt::SttError::provider("boom"));
         j.engine = failing;
       },
       {"error stt: transcription: provider error: boom", "state idle"}, true},
  };
  start();
  for (auto& c : cases) {
    mark_ = shell_->events().size();
    {
      // The mutex is held only for the clearing. The cue callback takes it during the finishing,
      // so holding it any longer would block that callback.
      std::lock_guard<std::mutex> l(m_);
      main_log_.clear();
    }
    auto j = job(tone(kRate), 1000);
    c.change(j);
    **state_->dictation.pipeline.lock() = PipelineState::Transcribing;
    finish_dictation(std::move(j));
    for (int i = 0; i < 50; ++i) loop_->iterate(false);
    Strings got = events();
    EXPECT_EQ(got, c.events) << c.name;
    // Whatever the reason for ending early, the pipeline has to come back to idle, since nothing
    // else in these runs would reset it.
    EXPECT_EQ(read_pipeline_state(state_->dictation.pipeline), PipelineState::Idle) << c.name;
    std::lock_guard<std::mutex> l(m_);
    // Only the engine's failure plays the error cue. The capture error is reported without a
    // sound, and silence is no error at all.
    EXPECT_EQ(std::find(main_log_.begin(), main_log_.end(), "cue Error") != main_log_.end(), c.cue) << c.name;
  }
  EXPECT_TRUE(rows().empty());
}

TEST_F(Finish, ModelCleanupThroughTheSeam) {
  settings_.polish.enabled = true;
  settings_.polish.rules_first = false;
  settings_.polish.provider = "cli.claude";
  settings_.polish.model = "sonnet";
  // The model takes 120 ms of the test's clock to answer.
  auto clock = std::make_shared<core::ManualClock>(std::chrono::system_clock::now());
  clock_ = clock;
  auto script = std::make_shared<selection::testing::Script>();
  script->answers = {std::string("Hello, world.")};
  // The clock moves nowhere else in this test, so the model stage in the timing line is exactly
  // 120.
  script->during = [clock] { clock->advance(std::chrono::milliseconds(120)); };
  // Any other id gets no provider, so the model call below also shows that the provider from the
  // settings was the one asked for.
  models_.provider = [script](std::string_view id) -> llm::ProviderPtr {
    if (id != "cli.claude") return nullptr;
    return std::make_unique<selection::testing::ScriptedProvider>(script);
  };
  models_.ready = [](std::string_view) { return true; };
  // Returns no price, which is a valid answer: the clean-up goes on without one.
  models_.price = [](std::string_view, std::string_view) { return std::optional<pipeline::polish::Price>(); };
  start();
  finish(job(tone(kRate), 1000));
  // One model call, for the built-in "clean", with the dictation's language.
  ASSERT_EQ(script->requests.size(), 1u);
  const auto clean = pipeline::transforms::find_transform("clean", settings_.transforms.items);
  const Strings languages{"en"};
  EXPECT_EQ(script->requests.front().system,
            llm::cleanup_system_prompt(llm::PromptInputs{clean.system, {}, settings_, "cli.claude", "sonnet", languages}));
  EXPECT_EQ(script->requests.front().model, "sonnet");
  EXPECT_EQ(events(), (Strings{"state polishing", "state injecting", "pipeline://result", "state idle"}));
  EXPECT_EQ((*result())["polished"], "Hello, world.");
  const auto row = rows().at(0);
  // The row keeps both texts: raw is the dictation after the rules and before the model, polished
  // is the model's answer.
  EXPECT_EQ(row.raw, "Hello world");
  EXPECT_EQ(row.polished, std::optional<std::string>("Hello, world."));
  EXPECT_EQ(row.llm_provider, std::optional<std::string>("cli.claude"));
  EXPECT_EQ(row.applied, std::optional<std::string>(R"({"dictionary":0,"transforms":[")" + clean.name + R"("]})"));
  EXPECT_NE(logged_starting("dictation timing: ")->find(", model 120)"), std::string::npos);
  auto edit = **state_->insertion.last_ai_edit.lock();
  ASSERT_TRUE(edit);
  // The edit remembers the text from before the model as well as the answer, so the change can be
  // undone.
  EXPECT_EQ(edit->before, "Hello world");
  EXPECT_EQ(edit->after, "Hello, world.");
}

TEST_F(Finish, BlockedProviderIsLoggedOncePerChange) {
  settings_.polish.enabled = true;
  settings_.polish.rules_first = false;
  // An id that no provider has. The clean-up is skipped for it and the dictation is delivered with
  // the rules' result alone.
  settings_.polish.provider = "no.such.provider";
  start();
  finish(job(tone(kRate), 1000));
  EXPECT_TRUE(logged_starting("polish skipped until this changes: no.such.provider is not a provider this build knows"));
  // The first blocked dictation also records that the free model was offered, in the settings and
  // as a pending offer in the state.
  EXPECT_TRUE(pipeline::settings_snapshot(*state_).polish.free_model_offered);
  EXPECT_TRUE(state_->models.free_model_offer.load());
  logs_.clear();
  mark_ = shell_->events().size();
  finish(job(tone(kRate), 1000));
  // The reason is the same as before, so it is not logged again, while the dictation itself is
  // delivered as usual.
  EXPECT_FALSE(logged_starting("polish skipped until this changes"));
  EXPECT_EQ(events(), (Strings{"state injecting", "pipeline://result", "state idle"}));
}

// What Settings learned of a command-line agent (signed out, or gone) holds back the clean-up of the
// next dictation, with the message that says what to do; the text lands unclean.
TEST_F(Finish, AnAgentSettingsFoundUnusableBlocksTheCleanup) {
  struct Case {
    bool installed;
    std::string_view message;
  };
  const Case cases[] = {
      {true, "Sign in to Claude in Settings \u2192 Cloud providers"},
      {false, "Claude Code is not installed \u2014 see Settings \u2192 Cloud providers"},
  };
  settings_.polish.enabled = true;
  settings_.polish.rules_first = false;
  settings_.polish.provider = "cli.claude";
  settings_.polish.model = "sonnet";
  auto script = std::make_shared<selection::testing::Script>();
  // The provider would answer if asked, so an empty request list proves that the remembered status
  // stopped the call and not a missing provider.
  script->answers = {std::string("Hello, world.")};
  models_.provider = [script](std::string_view) -> llm::ProviderPtr {
    return std::make_unique<selection::testing::ScriptedProvider>(script);
  };
  start();
  Strings landed;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message));
    logs_.clear();
    llm::cli::CliStatus status;
    status.installed = c.installed;
    // The status is remembered before the dictation and read by it. With installed set and the
    // rest left at its defaults the agent counts as signed out.
    state_->models.cli_auth->remember_status(llm::cli::CliTool::Claude, status);
    mark_ = shell_->events().size();
    finish(job(tone(kRate), 1000));
    // The second case is logged too, because its reason differs from the first: the once-only rule
    // applies to an unchanged reason.
    EXPECT_EQ(logged_starting("polish skipped until this changes: "),
              "polish skipped until this changes: " + std::string(c.message) + " (Settings \u2192 AI cleanup)");
    EXPECT_TRUE(script->requests.empty());
    // The second follows the first with a space.
    landed.push_back(landed.empty() ? "Hello world" : " Hello world");
    // pasted() covers the whole test, so the expected list grows by one text with each case.
    EXPECT_EQ(pasted(), landed);
  }
}

TEST_F(Finish, TermCountsAndTheRankingEveryFiftyDictations) {
  start();
  // The first call counts as one dictation however many uses it brings. With the 48 calls below
  // the counter stands at 49, one short of the ranking.
  count_term_uses_task(*state_, {{"Docker", 3}, {"Figma", 1}});
  // A dictation without dictionary terms still moves the counter.
  for (int i = 0; i < 48; ++i) count_term_uses_task(*state_, {});
  EXPECT_EQ(state_->dictation.term_use_count.load(), 49u);
  count_term_uses_task(*state_, {{"Docker", 2}});
  // The fiftieth call builds the ranking and sets the counter back to 0.
  EXPECT_EQ(state_->dictation.term_use_count.load(), 0u);
  const auto ranking = state_->dictation.term_ranking->get();
  ASSERT_TRUE(ranking);
  // Uses add up over calls: 3 from the first and 2 from the last make 5. The last call's own uses
  // are already part of the ranking it sets off.
  EXPECT_EQ(ranking->at("Docker"), 5u);
  EXPECT_EQ(ranking->at("Figma"), 1u);
  EXPECT_TRUE(logged_starting("dictionary terms ranked by use (2 counted)"));
}

// ---- command mode and assistant requests ----

// The finishing task's two other branches as the application fills them, with a scripted provider.
class FinishBranches : public Finish {
 protected:
  using Script = selection::testing::Script;
  using ScriptedProvider = selection::testing::ScriptedProvider;

  // The application's effects, with the two branches run in the test's selection context.
  struct Branches : DictationEffects {
    Branches(platform::Shell& app, FinishBranches& test) : DictationEffects(app), test(test) {}
    // Asks for the services when the branch runs and not when the effects are made, so whatever a
    // case has set up by then is used.
    void run_command_mode(std::string instruction, pipeline::CommandTarget target) override {
      selection::run_command_mode(test.services(), instruction, target);
    }
    // meetings_ is read at the moment of the request, so a case can set it or leave it null after
    // the effects have been published.
    void run_assistant(std::string request, std::optional<std::string> language) override {
      selection::run_assistant_request(test.services(), request, language, test.meetings_);
    }
    FinishBranches& test;
  };

  // The provider and model are set before start() takes the settings. The effects are swapped
  // afterwards, since start() publishes services of its own that would replace them.
  void start_branches() {
    settings_.polish.provider = "openai";
    settings_.polish.model = "gpt-test";
    start();
    pipeline::Services changed = *state_->services.get();
    changed.effects = std::make_shared<Branches>(*shell_, *this);
    state_->services.publish(std::move(changed));
  }
  // Begins with the services the application itself would use and replaces only the model access,
  // so selection, insertion and state changes run through the real wiring.
  selection::Services services() {
    selection::Services svc = dictation_branch_services(*shell_, *state_);
    svc.models.resolve = [](std::string_view, std::string_view) { return std::optional<std::string>(); };
    svc.models.ready = [](std::string_view) { return true; };
    svc.models.server_answers = [](std::string_view) { return true; };
    // Each request gets a new provider object, but they share one script, so the requests can be
    // counted after the provider is gone.
    svc.models.provider_for_id = [s = script_](std::string_view) -> llm::ProviderPtr {
      return std::make_unique<ScriptedProvider>(s);
    };
    return svc;
  }
  // Brings the shared fixture back to a known start. The pasteboard gets "before" so that a case
  // can tell an untouched or restored clipboard from one that holds an answer.
  void reset_case() {
    mark_ = shell_->events().size();
    logs_.clear();
    script_->requests.clear();
    script_->answers.clear();
    meetings_ = nullptr;
    field_->value = "";
    field_->select(0, 0);
    (void)fake_->pasteboard().write_text("before");
    **state_->insertion.last_ai_edit.lock() = std::nullopt;
  }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  selection::MeetingPrompt meetings_;
};

TEST_F(FinishBranches, TheSpokenWordsGoToTheirBranch) {
  struct Case {
    const char* name;
    // The flag says whether the text came from a selection. If it is true the answer replaces the
    // selection; if it is false there is nothing to replace and the answer goes to the clipboard.
    std::optional<pipeline::CommandTarget> target;
    bool assistant;
    const char* field;  // selected whole
    bool meetings;      // the notes hold a meeting
    // Scripted as a model might send them: " GOOD MORNING\n" loses the blanks around it before it
    // is inserted, and an answer of blanks alone counts as nothing usable.
    std::vector<std::string> answers;
    Strings events;
    const char* field_after;
    const char* clipboard;
    const char* system_starts;  // the model's instructions, or nothing when no model ran
    const char* user_has;
    // Set for the command cases that changed something. Assistant answers and failed commands
    // leave it empty, as there is no earlier text to go back to.
    std::optional<inject::LastAiEdit> undo;
  } cases[] = {
      {"command mode replaces the selection", pipeline::CommandTarget{"good morning", true}, false, "good morning", false,
       {" GOOD MORNING\n"}, {"state polishing", "state idle"}, "GOOD MORNING", "before", "You edit text on request.",
       "<instruction>\nHello world\n</instruction>\n<passage>\ngood morning\n</passage>",
       inject::LastAiEdit{"good morning", "GOOD MORNING", true}},
      {"command mode wins over the assistant", pipeline::CommandTarget{"good morning", true}, true, "good morning", true,
       {"Good Morning"}, {"state polishing", "state idle"}, "Good Morning", "before", "You edit text on request.",
       "<passage>\ngood morning\n</passage>", inject::LastAiEdit{"good morning", "Good Morning", true}},
      {"command mode on the last dictation leaves the answer on the clipboard",
       pipeline::CommandTarget{"Earlier words.", false}, false, "", false, {"Later words."},
       {"state polishing", "state idle"}, "", "Later words.", "You edit text on request.", "Earlier words.",
       inject::LastAiEdit{"Earlier words.", "Later words.", true}},
      {"command mode with nothing usable", pipeline::CommandTarget{"good morning", true}, false, "good morning", false,
       {"  "}, {"state polishing", "state idle", "error command: The model did not return anything usable"},
       "good morning", "before", "You edit text on request.", "good morning", std::nullopt},
      {"an assistant answer is inserted at the cursor without meeting ids", std::nullopt, true, "", true,
       {"Agreed on the budget (0f8c2a4e-1b2c-4d5e-8f90-123456789abc)."}, {"state polishing", "state idle"},
       "Agreed on the budget.", "before", "You are the user's assistant.", "MEETINGS about Hello world",
       std::nullopt},
      {"an assistant request without meetings", std::nullopt, true, "", false, {"unused"},
       {"state polishing", "state idle", "error assistant: There are no meeting notes yet"}, "", "before", nullptr,
       nullptr, std::nullopt},
  };
  start_branches();
  for (const auto& c : cases) {
    reset_case();
    field_->value = c.field;
    // Selects the field's whole text. The length is in bytes, which equals the number of
    // characters because the cases use plain ASCII.
    field_->select(0, static_cast<std::int64_t>(std::string_view(c.field).size()));
    script_->answers.assign(c.answers.begin(), c.answers.end());
    if (c.meetings) {
      // Stands in for the meeting search. It checks that the language the engine reported arrives
      // here and puts the request into its answer, so the spoken words can be found again in the
      // model's input.
      meetings_ = [](const std::string& request, const std::optional<std::string>& language, std::size_t,
                     std::size_t) -> std::expected<std::optional<std::string>, std::string> {
        EXPECT_EQ(language, std::optional<std::string>("en"));
        return std::optional<std::string>("MEETINGS about " + request);
      };
    }
    **state_->dictation.command_target.lock() = c.target;
    auto j = job(tone(kRate), 1000);
    j.assistant = c.assistant;
    finish(std::move(j));

    // These branches send no result event, and an error comes after the idle state, so the
    // pipeline is already free when the user reads the message.
    EXPECT_EQ(events(), c.events) << c.name;
    EXPECT_EQ(field_->value, std::optional<std::string>(c.field_after)) << c.name;
    EXPECT_EQ(fake_->pasteboard().read_text(), std::optional<std::string>(c.clipboard)) << c.name;
    // A null start means that the branch gave up before asking a model, as the assistant does when
    // there are no meeting notes. The scripted answer then stays unused.
    if (c.system_starts) {
      ASSERT_EQ(script_->requests.size(), 1u) << c.name;
      EXPECT_TRUE(script_->requests[0].system.starts_with(c.system_starts)) << c.name;
      EXPECT_NE(script_->requests[0].user.find(c.user_has), std::string::npos) << c.name << ": " << script_->requests[0].user;
    } else {
      EXPECT_TRUE(script_->requests.empty()) << c.name;
    }
    EXPECT_EQ(**state_->insertion.last_ai_edit.lock(), c.undo) << c.name;
    // The target is cleared in each case, also after a failure and when no target was set. A
    // target left behind would turn the next dictation into a command.
    EXPECT_EQ(**state_->dictation.command_target.lock(), std::nullopt) << c.name;
    EXPECT_EQ(read_pipeline_state(state_->dictation.pipeline), PipelineState::Idle) << c.name;
  }
  // Neither branch reaches the history.
  EXPECT_TRUE(rows().empty());
}

TEST_F(FinishBranches, TheAssistantAnswersFromTheStoredMeetings) {
  start_branches();
  reset_case();
  {
    // The guard lives in this block only, so the meetings database is free again when the
    // assistant reads it during the finishing.
    auto guard = meeting::store::db(state_->meetings.db);
    ASSERT_TRUE(guard) << guard.error();
    db::Connection& conn = (*guard->get()).conn;
    // A meeting needs three rows here: the meeting itself, its spoken segment and its entry in the
    // search table. The request "Hello world" shares no word with them, and the meeting is still
    // expected in the prompt.
    for (const char* sql :
         {"INSERT INTO meetings (id, title, started_at, status) VALUES ('0195a1b2-0000-7000-8000-0000000000a1', 'Budget review', 1742040000000, 'ready')",
          "INSERT INTO segments (meeting_id, source, speaker, start_ms, end_ms, text) "
          "VALUES ('0195a1b2-0000-7000-8000-0000000000a1', 'system', 'Them', 0, 1000, 'The budget is ten thousand.')",
          "INSERT INTO meeting_fts (meeting_id, title, notes, summary, transcript) "
          "VALUES ('0195a1b2-0000-7000-8000-0000000000a1', 'Budget review', '', '', 'The budget is ten thousand.')"})
      ASSERT_TRUE(db::execute(conn, sql));
  }
  // The seam as the application fills it.
  meetings_ = [this](const std::string& request, const std::optional<std::string>& language, std::size_t max_meetings,
                     std::size_t budget) {
    return meeting::lines::assistant_prompt(state_->meetings.db, request, language, max_meetings, budget,
                                            *state_->zone, *state_->clock);
  };
  script_->answers = {"Ten thousand."};
  auto j = job(tone(kRate), 1000);
  j.assistant = true;
  finish(std::move(j));
  ASSERT_EQ(script_->requests.size(), 1u);
  const std::string& user = script_->requests[0].user;
  // The date comes from the system clock in this test, so only the words in front of it are
  // compared.
  EXPECT_TRUE(user.starts_with("Today is ")) << user;
  EXPECT_NE(user.find("\n\n# Meetings\n## Budget review\nid: 0195a1b2-0000-7000-8000-0000000000a1\n"), std::string::npos) << user;
  // The segment starts at 0 ms, which is written as [00:00], followed by its speaker and its text.
  EXPECT_NE(user.find("[00:00] Them: The budget is ten thousand."), std::string::npos) << user;
  EXPECT_NE(user.find("\n\n# Request\n"), std::string::npos) << user;
}

TEST_F(FinishBranches, TheTargetIsConsumedOnce) {
  start_branches();
  reset_case();
  field_->value = "good morning";
  // Twelve characters are the whole of "good morning", so the answer replaces the field's content
  // completely.
  field_->select(0, 12);
  script_->answers = {"GOOD MORNING"};
  **state_->dictation.command_target.lock() = pipeline::CommandTarget{"good morning", true};
  finish(job(tone(kRate), 1000));
  EXPECT_EQ(field_->value, std::optional<std::string>("GOOD MORNING"));
  EXPECT_TRUE(rows().empty());

  // The next dictation is an ordinary one: delivered after the edited text, with its row.
  mark_ = shell_->events().size();
  // Puts the cursor behind the twelve characters of the edited text with nothing selected, so the
  // next dictation is appended and not typed over it.
  field_->select(12, 0);
  finish(job(tone(kRate), 1000));
  // Still the one request of the command: the second dictation found no target, and the model
  // clean-up is disabled.
  EXPECT_EQ(script_->requests.size(), 1u);
  EXPECT_EQ(events(), (Strings{"state injecting", "pipeline://result", "state idle"}));
  // The text before the cursor does not end in a blank, so the delivery adds the separating space
  // itself.
  EXPECT_EQ(field_->value, std::optional<std::string>("GOOD MORNING Hello world"));
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].raw, "Hello world");
}

TEST_F(FinishBranches, CancelDuringTheModelCallLeavesTheNextDictationAlone) {
  start_branches();
  reset_case();
  field_->value = "good morning";
  field_->select(0, 12);
  script_->answers = {"GOOD MORNING"};
  // Runs inside the model call, after the branch has reported polishing and before the answer is
  // returned.
  script_->during = [this] {
    state_->dictation.cancel_generation.fetch_add(1);
    **state_->dictation.pipeline.lock() = PipelineState::Recording;  // the next dictation is under way
  };
  **state_->dictation.command_target.lock() = pipeline::CommandTarget{"good morning", true};
  finish(job(tone(kRate), 1000));
  // No idle state follows: the branch was overtaken and has to leave the pipeline, the field, the
  // clipboard and the undo record as they are.
  EXPECT_EQ(events(), Strings{"state polishing"});
  EXPECT_EQ(read_pipeline_state(state_->dictation.pipeline), PipelineState::Recording);
  EXPECT_EQ(field_->value, std::optional<std::string>("good morning"));
  EXPECT_EQ(fake_->pasteboard().read_text(), std::optional<std::string>("before"));
  EXPECT_EQ(**state_->insertion.last_ai_edit.lock(), std::nullopt);
  EXPECT_TRUE(logged_starting("result discarded: cancelled while transcribing"));
}

TEST(FinishPieces, StageTimings) {
  using pipeline::format_stage_timings;
  // No stages give an empty string and no stray separator.
  EXPECT_EQ(format_stage_timings({}), "");
  EXPECT_EQ(format_stage_timings({{"stt", 120}}), "stt 120");
  // The stages keep the order they are passed in and are separated by a comma and a space, with
  // none at the end.
  EXPECT_EQ(format_stage_timings({{"stop", 3}, {"stt", 120}, {"inject", 41}}), "stop 3, stt 120, inject 41");
}

TEST(FinishPieces, MicrophoneDeliveryAndLatency) {
  core::log::Capture logs;
  struct Row {
    const char* name;
    // At 16000 Hz a millisecond is 16 samples, so 8400 * 16 samples are 8400 ms of sound.
    std::size_t samples;
    std::uint64_t hold_ms;
    std::uint8_t reopens;
    std::uint64_t xruns;
    // The verdict depends on the share delivered. Of a 10000 ms hold, 8500 ms is still enough and
    // 8400 ms is not; 1800 of 2000 ms is 90 percent and passes.
    bool sound;
    const char* line;
  } rows[] = {
      {"short by 200 ms", 1800 * 16, 2000, 0, 0, true, nullptr},
      {"short by 1600 ms", 8400 * 16, 10000, 0, 0, false, "the microphone delivered 8400 ms of a 10000 ms hold; reopened 0 time(s)"},
      {"85 percent", 8500 * 16, 10000, 0, 0, true, nullptr},
      {"reopened and glitched", 2000 * 16, 2000, 1, 2, true,
       "the microphone was reopened 1 time(s) and delivered 2000 ms of a 2000 ms hold; the input glitched 2 time(s) (xrun)"},
  };
  for (const auto& r : rows) {
    logs.clear();
    EXPECT_EQ(check_microphone_delivery(r.samples, 16000, r.hold_ms, r.reopens, r.xruns), r.sound) << r.name;
    const auto records = logs.records();
    // A sound delivery is normally silent. A reopened microphone is logged even when nothing is
    // missing, so the message and the verdict are checked separately.
    if (r.line) {
      ASSERT_EQ(records.size(), 1u) << r.name;
      EXPECT_EQ(records[0].message, r.line) << r.name;
    } else {
      EXPECT_TRUE(records.empty()) << r.name;
    }
  }
  pipeline::StageMap map{{pipeline::StageKey::Recording, 2450}, {pipeline::StageKey::Prepare, 12}, {pipeline::StageKey::Stt, 310},
                         {pipeline::StageKey::Polish, 100}};
  // The members follow the order of the stages and not the alphabet, which would put polish first.
  EXPECT_EQ(latency_json(map), R"({"recording":2450,"prepare":12,"stt":310,"polish":100})");
  EXPECT_EQ(latency_json({}), "{}");
  // The time the user waited after speaking: 12 + 310 + 100 = 422. The 2450 ms of the recording
  // itself are not part of it.
  EXPECT_EQ(delivered_latency(map), 422u);
  // No fallback for the automatic local engine, and none when the fallback is the engine that
  // failed, as two lines below. A different engine is returned as it is.
  EXPECT_EQ(fallback_engine("local.auto", "local.whisper"), std::nullopt);
  EXPECT_EQ(fallback_engine("openai", "local.whisper"), std::optional<std::string>("local.whisper"));
  EXPECT_EQ(fallback_engine("openai", "openai"), std::nullopt);
}

TEST(FinishPieces, SubstitutionNoticesOneAtATime) {
  using pipeline::ModelSubstitution;
  const ModelSubstitution a{"Big", "Small", ModelSubstitution::Kind::Speech};
  const ModelSubstitution b{"Gemma", "Local", ModelSubstitution::Kind::Cleanup};
  // The caller keeps this list between calls. The function reads it to skip notices already given
  // and updates it.
  std::vector<std::string> shown;
  // One notice is returned per call even though two substitutions are waiting, so the user is not
  // shown both at once.
  const auto first = next_substitution_notice(shown, {a, b});
  const auto second = next_substitution_notice(shown, {a, b});
  EXPECT_TRUE(first && second && *first != *second);
  // Both have been shown and both still apply, so there is nothing new to say.
  EXPECT_EQ(next_substitution_notice(shown, {a, b}), std::nullopt);
  EXPECT_EQ(next_substitution_notice(shown, {b}), std::nullopt);  // a is forgotten
  EXPECT_EQ(next_substitution_notice(shown, {a, b}), first);      // and shown again
}

}  // namespace
}  // namespace vorbellix::app
