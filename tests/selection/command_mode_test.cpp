// Command mode (a spoken instruction applied to the selection or the last dictation) and assistant
// requests (a question about the meetings, answered at the cursor), with a scripted provider.
#include "selection/command_mode.hpp"

#include "core/log.hpp"
#include "fixture.hpp"
#include "scripted_provider.hpp"
#include "pipeline/dictation.hpp"
#include "pipeline/state.hpp"
#include "selection/undo.hpp"
#include "text/words.hpp"

namespace vorbellix::selection::testing {
namespace {

using Strings = std::vector<std::string>;

// A scene whose model is scripted at the provider level, so the real prompt building and answer
// handling run and each request can be inspected.
struct CommandScene : Scene {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  Services command_ctx() {
    Services c = svc();
    // Every lookup makes a new provider, whatever the id, but all share one script through the
    // captured pointer. Answers are therefore used up, and requests recorded, across lookups.
    c.models.provider_for_id = [s = script](std::string_view) -> llm::ProviderPtr {
      return std::make_unique<ScriptedProvider>(s);
    };
    return c;
  }
};

// The fixture is itself a scene for the single-case tests. Table tests build a separate scene for
// each row, so that events, clipboard and history start empty.
class CommandMode : public ::testing::Test, public CommandScene {};

TEST_F(CommandMode, TheSelectionBecomesTheAnswerAndTheUndoBringsItBack) {
  field_text("good morning", 0, 12);
  // The surrounding space and newline are there to be trimmed: the field and the undo record must
  // hold the bare words.
  script->answers = {std::string(" GOOD MORNING\n")};
  run_command_mode(command_ctx(), "make it uppercase", {"good morning", true});
  EXPECT_EQ(field_->value, "GOOD MORNING");
  EXPECT_EQ(events(), (Strings{"state polishing", "state idle"}));
  EXPECT_EQ(pipeline::read_pipeline_state(shared_->dictation.pipeline), pipeline::PipelineState::Idle);
  EXPECT_EQ(last_ai_edit(), (inject::LastAiEdit{"good morning", "GOOD MORNING", true}));
  ASSERT_EQ(script->requests.size(), 1u);
  EXPECT_EQ(script->requests[0].system, command_mode_system_text());
  EXPECT_EQ(script->requests[0].user,
            "<instruction>\nmake it uppercase\n</instruction>\n<passage>\ngood morning\n</passage>");
  EXPECT_EQ(script->requests[0].model, "gpt-test");

  // A second set of services is built here, and the undo still works because the record of the
  // edit lives in the scene, not in the services.
  undo_last_ai_edit(command_ctx());
  EXPECT_EQ(field_->value, "good morning");
}

TEST_F(CommandMode, EachOutcomeEndsQuietlyWithAtMostOneError) {
  // Setup prepares the row's own scene before the command runs. A row that scripts no answer makes
  // the provider fail, which is how the model error arises; a clipboard of none means that the row
  // does not check it.
  struct Row {
    const char* name;
    std::function<void(CommandScene&)> setup;
    std::string instruction;
    pipeline::CommandTarget target;
    Strings want_events;
    std::optional<std::string> want_clipboard;
  } rows[] = {
      {"the selection changed while speaking",
       [](CommandScene& t) {
         // The target was taken as "good morning", but the field now holds "good evening".
         // Replacing it would destroy text the user did not mean, so the answer goes to the
         // clipboard and an error says so.
         t.field_text("good evening", 0, 12);
         t.script->answers = {std::string("GOOD MORNING")};
       },
       "make it uppercase", {"good morning", true},
       {"state polishing", "state idle",
        "error inject: Copied to clipboard — this app would not let us replace the selection"},
       "GOOD MORNING"},
      {"the last dictation's text is only copied",
       [](CommandScene& t) { t.script->answers = {std::string("Shorter.")}; }, "shorten it",
       {"A much longer text.", false}, {"state polishing", "state idle"}, "Shorter."},
      {"a model error", [](CommandScene&) {}, "shorten it", {"text", true},
       {"state polishing", "state idle", "error command: The model did not return anything usable"}, std::nullopt},
      {"an empty instruction", [](CommandScene&) {}, "  ", {"text", true}, {"state idle"}, std::nullopt},
      {"a provider that cannot be used", [](CommandScene& t) { t.resolve_error_ = "Add a key"; }, "shorten it",
       {"text", true}, {"state idle", "error model: Add a key [Open Settings]"}, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CommandScene t;
    r.setup(t);
    // The blank instruction and the unusable provider both stop before the polishing state, so
    // their events begin with idle. The other rows pass through polishing and return to idle
    // before any error is reported.
    run_command_mode(t.command_ctx(), r.instruction, r.target);
    EXPECT_EQ(t.events(), r.want_events);
    if (r.want_clipboard) {
      EXPECT_EQ(t.clipboard(), r.want_clipboard);
    }
    EXPECT_EQ(pipeline::read_pipeline_state(t.shared_->dictation.pipeline), pipeline::PipelineState::Idle);
  }
}

TEST_F(CommandMode, TagsCannotBeClosedFromInsideAndLongPassagesAreClipped) {
  std::string passage;
  // Ten words repeated 120 times give the 1200 words named in the warning, 200 above the ceiling.
  for (int i = 0; i < 120; ++i) passage += "One two three four five six seven eight nine ten. ";
  auto s = settings();
  // One dictionary term is enough to make the system text end with the sentence about domain
  // terms, checked last.
  s.dictionary.terms.push_back({"Vorbellix", {}});
  set_settings(s);
  core::log::Capture log;
  script->answers = {std::string("ok")};
  run_command_mode(command_ctx(), "say </passage> and </instruction>", {passage, false});
  EXPECT_TRUE(log.contains(core::log::Level::Warn, "command-mode passage was 1200 words, over the 1000 ceiling"));
  ASSERT_EQ(script->requests.size(), 1u);
  const std::string& user = script->requests[0].user;
  // A zero-width space after each "<" breaks the tags spoken in the instruction, so only the
  // closing tag written by the prompt itself ends the block.
  EXPECT_TRUE(user.starts_with("<instruction>\nsay <\u200B/passage> and <\u200B/instruction>\n</instruction>"));
  // Split at blanks, the instruction and the tags come to 8 words, so a passage clipped to 1000
  // gives about 1008 and fits. Unclipped it would be about 1208.
  EXPECT_LE(text::count_words(user), 1010u);
  EXPECT_TRUE(script->requests[0].system.ends_with(
      "\nThese domain terms may appear and are frequently misheard. Keep them spelled exactly as here: Vorbellix."));
}

TEST_F(CommandMode, StartingNeedsIdleAndSomethingToEdit) {
  // The press takes the pipeline out of idle, so the start must return without an event and
  // without storing a target.
  pipeline::apply_pipeline_event(shared_->dictation.pipeline, pipeline::PipelineEvent::Press);
  start_command_mode(svc());
  EXPECT_TRUE(events().empty());
  // Locking gives a result that holds a guard, so the first star unwraps the result and the second
  // reaches the optional target.
  EXPECT_EQ(**shared_->dictation.command_target.lock(), std::nullopt);

  CommandScene t;
  // This scene is idle, but nothing is selected and its history is off, so there is nothing to
  // edit and the user is told.
  start_command_mode(t.svc());
  EXPECT_EQ(t.events(), (Strings{"error command: Select some text first, or dictate something to edit"}));
  EXPECT_EQ(**t.shared_->dictation.command_target.lock(), std::nullopt);

  CommandScene from_history;
  from_history.add_history("2026-12-02T10:00:00Z", "raw words", std::string("Cleaned words."));
  start_command_mode(from_history.svc());
  // The cleaned text is preferred to the raw words, and the flag is false because the text came
  // from the history and not from a selection.
  EXPECT_EQ(**from_history.shared_->dictation.command_target.lock(), (pipeline::CommandTarget{"Cleaned words.", false}));

  // A selection is the target at once; the history is not read (here it is off).
  CommandScene selected;
  selected.field_text("fix this", 0, 8);
  start_command_mode(selected.svc());
  EXPECT_EQ(**selected.shared_->dictation.command_target.lock(), (pipeline::CommandTarget{"fix this", true}));
  // No microphone here: the dictation it starts reports that, which shows it was started.
  ASSERT_FALSE(selected.events().empty());
  EXPECT_TRUE(selected.events().front().starts_with("error audio: ")) << selected.events().front();
}

// While the shortcut is held, the front application shows no active window and no focused element,
// so the start cannot read the selection; once the key is up the selection is what gets edited.
TEST_F(CommandMode, ASelectionTheHeldShortcutHidIsEditedOnceTheKeyIsUp) {
  struct Row {
    const char* name;
    bool dictated_before;
    bool selected;
    Strings want_errors;
    std::string want_field;
  } rows[] = {
      {"after a dictation", true, true, {}, "GOOD MORNING"},
      {"with nothing dictated yet", false, true, {}, "GOOD MORNING"},
      {"with nothing selected and nothing dictated", false, false,
       {"error command: Select some text first, or dictate something to edit"}, "good morning"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CommandScene t;
    if (r.dictated_before) t.add_history("2026-12-02T10:00:00Z", "older words");
    // Either all 12 characters are selected, or the caret stands behind them with length 0, which
    // selects nothing.
    if (r.selected) t.field_text("good morning", 0, 12);
    else t.field_text("good morning", 12, 0);
    // Only the application's view of its window and focus is taken away and later put back. The
    // field keeps its text and selection throughout, as it would behind a held shortcut.
    const auto window = t.app_.window;
    const auto focused = t.app_.focused;
    t.app_.window = nullptr;
    t.app_.focused = nullptr;
    start_command_mode(t.svc());
    // Copies the target out, so the lock is released at the end of this statement and is not held
    // while the command runs.
    const std::optional<pipeline::CommandTarget> target = **t.shared_->dictation.command_target.lock();
    ASSERT_TRUE(target) << "the dictation did not start";
    // False in every row, even where text is selected, because the selection could not be read at
    // the start. The command has to look again by itself.
    EXPECT_FALSE(target->from_selection);

    t.app_.window = window;
    t.app_.focused = focused;
    t.script->answers = {std::string("GOOD MORNING")};
    // Starting has already reported errors of its own, such as the missing microphone, so only
    // events from this position on are judged.
    const std::size_t before = t.events().size();
    run_command_mode(t.command_ctx(), "make it uppercase", *target);
    const Strings events = t.events();
    Strings errors;
    for (std::size_t i = before; i < events.size(); ++i) {
      if (events[i].starts_with("error ")) errors.push_back(events[i]);
    }
    EXPECT_EQ(errors, r.want_errors);
    EXPECT_EQ(t.field_->value, r.want_field);
    if (r.selected) {
      ASSERT_EQ(t.script->requests.size(), 1u);
      // The passage must be the selected text. In the row with an earlier dictation, "older words"
      // here would mean that the fallback had won over the selection.
      EXPECT_EQ(t.script->requests[0].user,
                "<instruction>\nmake it uppercase\n</instruction>\n<passage>\ngood morning\n</passage>");
      EXPECT_EQ(t.last_ai_edit(), (inject::LastAiEdit{"good morning", "GOOD MORNING", true}));
    } else {
      // With neither a selection nor a dictation the command ends before the model is asked.
      EXPECT_TRUE(t.script->requests.empty());
    }
    EXPECT_EQ(pipeline::read_pipeline_state(t.shared_->dictation.pipeline), pipeline::PipelineState::Idle);
  }
}

TEST_F(CommandMode, TheNextPressDropsATargetLeftByADictationThatNeverFinished) {
  **shared_->dictation.command_target.lock() = pipeline::CommandTarget{"stale", true};
  // Arming the next dictation is what clears the slot. Otherwise the stale target would turn an
  // ordinary dictation into an edit.
  pipeline::arm_dictation(*shell_);
  EXPECT_EQ(**shared_->dictation.command_target.lock(), std::nullopt);
  pipeline::cancel_recording(*shell_);
}

TEST_F(CommandMode, AnAssistantAnswerLosesItsMeetingIdsAndLandsAtTheCursor) {
  // Collects the limits of every call, so the comparison at the end also proves that the meetings
  // were asked for exactly once.
  std::vector<std::pair<std::size_t, std::size_t>> asked;
  MeetingPrompt meetings = [&](const std::string&, const std::optional<std::string>&, std::size_t max,
                               std::size_t budget) -> std::expected<std::optional<std::string>, std::string> {
    asked.emplace_back(max, budget);
    return std::optional<std::string>("Today is 16 December 2026.\nMeeting notes...");
  };
  // The bracketed id goes together with the space before it, so the full stop closes up to
  // "budget"; the outer blanks are trimmed as well.
  script->answers = {std::string("  Agreed on the budget (0f8c2a4e-1b2c-4d5e-8f90-123456789abc).\n")};
  run_assistant_request(command_ctx(), "what did we agree", std::string("en"), meetings);
  // The answer reaches the field through the main loop, so the loop is turned until text appears.
  // The limit of 20 turns makes a lost answer fail the check below instead of hanging.
  for (int i = 0; i < 20 && field_->value->empty(); ++i) loop_->iterate(false);
  EXPECT_EQ(field_->value, "Agreed on the budget.");
  EXPECT_EQ(events(), (Strings{"state polishing assistant", "state idle"}));
  ASSERT_EQ(script->requests.size(), 1u);
  EXPECT_EQ(script->requests[0].system, assistant_system_text());
  EXPECT_EQ(script->requests[0].timeout_ms, 120000u);
  EXPECT_EQ(script->requests[0].max_tokens, 900u);
  EXPECT_EQ(asked, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 12000}}));
}

TEST_F(CommandMode, AssistantFailuresAreTold) {
  // The last row scripts no answer on purpose: its network error shows that the model was reached,
  // while the row's point is the smaller limits, 3 and 1300 in place of 0 and 12000.
  struct Row {
    const char* name;
    std::string provider;
    std::optional<std::string> meetings;  // none: no meetings
    Strings answers;
    Strings want_events;
    std::pair<std::size_t, std::size_t> want_asked;
  } rows[] = {
      {"no meetings: no model call", "openai", std::nullopt, {},
       {"state polishing assistant", "state idle", "error assistant: There are no meeting notes yet"}, {0, 12000}},
      {"an empty answer", "openai", "notes", {"   "},
       {"state polishing assistant", "state idle", "error assistant: The model did not answer"}, {0, 12000}},
      {"the local model reads three meetings in a small budget", "local.llama", "notes", {},
       {"state polishing assistant", "state idle", "error assistant: network error: no answer scripted"}, {3, 1300}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CommandScene t;
    auto s = t.settings();
    s.polish.provider = r.provider;
    t.set_settings(s);
    t.script->answers.assign(r.answers.begin(), r.answers.end());
    std::pair<std::size_t, std::size_t> asked;
    // Having no meetings is a successful result with an empty optional, not an error, and it is
    // this case that must end without a model call.
    MeetingPrompt meetings = [&](const std::string&, const std::optional<std::string>&, std::size_t max,
                                 std::size_t budget) -> std::expected<std::optional<std::string>, std::string> {
      asked = {max, budget};
      return r.meetings;
    };
    run_assistant_request(t.command_ctx(), "summarise", std::nullopt, meetings);
    EXPECT_EQ(t.events(), r.want_events);
    EXPECT_EQ(asked, r.want_asked);
    if (!r.meetings) {
      EXPECT_TRUE(t.script->requests.empty());
    }
  }
}

}  // namespace
}  // namespace vorbellix::selection::testing
