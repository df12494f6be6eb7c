// Running a transform on the selection or, with nothing selected, on the newest history row.
#include "selection/internal/transform.hpp"

#include "fixture.hpp"
#include "selection/undo.hpp"

namespace vorbellix::selection::testing {
namespace {

using Strings = std::vector<std::string>;

// Runs transform_selection on the selection or, if that is missing or blank, on the newest history
// row, whose result can only be copied. A rules transform works without a provider, a request or
// state events, while a model transform goes through the polishing state. Both leave an undo
// record once there is a result, even if it only reached the clipboard.
class Transform : public SelectionFixture {
 protected:
  // Appends to the stored list and keeps what is there. The single step turns the text into upper
  // case, so "hello" gives "HELLO" with no answer to script.
  void add_rules_transform() {
    auto s = settings();
    settings::Transform shout;
    shout.id = "shout";
    shout.kind = settings::TransformKind::Rules;
    shout.steps.push_back({settings::Step::Case{settings::CaseMode::Upper}});
    s.transforms.items.push_back(shout);
    set_settings(s);
  }
};

TEST_F(Transform, ARulesTransformReplacesTheSelectionWithoutAnyModel) {
  add_rules_transform();
  resolve_error_ = "no provider";  // never asked for a rules transform
  field_text("say hello now", 4, 5);
  transform_selection(svc(), "shout");
  EXPECT_EQ(field_->value, "say HELLO now");
  // The rules run is silent: not even the polishing state is sent.
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(asks_.empty());
  EXPECT_EQ(last_ai_edit(), (inject::LastAiEdit{"hello", "HELLO", true}));

  undo_last_ai_edit(svc());  // the undo puts the selected text back
  EXPECT_EQ(field_->value, "say hello now");
}

TEST_F(Transform, AModelTransformRunsEvenWithCleanUpSwitchedOff) {
  auto s = settings();
  s.polish.enabled = false;
  set_settings(s);
  field_text("draft", 0, 5);
  answers_ = {"Final."};
  // An id that is not stored does not stop the run; the "clean" transform takes its place, as the
  // request below shows.
  transform_selection(svc(), "no-such-transform");
  EXPECT_EQ(events(), (Strings{"state polishing", "state idle"}));
  ASSERT_EQ(asks_.size(), 1u);
  // Looks at the settings sent with the request, which must have clean-up on although the stored
  // ones have it off.
  EXPECT_TRUE(asks_[0].settings.polish.enabled);
  EXPECT_EQ(asks_[0].transforms.at(0).id, "clean");
  EXPECT_EQ(field_->value, "Final.");
}

TEST_F(Transform, EachOutcomeSendsItsMessage) {
  struct Row {
    const char* name;
    std::function<void(Scene&)> setup;
    Strings answers;
    Strings want_events;
    // None means that the clipboard is not compared, not that it has to be empty.
    std::optional<std::string> want_clipboard;
    bool want_undo;
  } rows[] = {
      {"nothing selected: the newest row is transformed and copied",
       [](Scene& t) {
         // No field text is set, so the run falls through to the history. This success is also
         // reported as an "error transform" event, because the user has to be told that the result
         // was copied.
         t.add_history("2026-12-01T10:00:00Z", "old one");
         t.add_history("2026-12-02T10:00:00Z", "newest raw", std::string("Newest cleaned."));
       },
       {"Transformed."},
       {"state polishing", "state idle",
        "error transform: Nothing was selected — transformed your last dictation and copied it"},
       "Transformed.", true},
      {"nothing selected and history off", [](Scene& t) { t.history_off(); }, {},
       {"error transform: Nothing selected, and no recent dictation to fall back on"}, std::nullopt, false},
      {"a selection of only spaces goes to the history", [](Scene& t) { t.field_text("   ", 0, 3); }, {},
       {"error transform: Nothing selected, and no recent dictation to fall back on"}, std::nullopt, false},
      {"the model gives nothing usable", [](Scene& t) { t.field_text("text", 0, 4); }, {},
       {"state polishing", "state idle", "error transform: The model did not return anything usable"}, std::nullopt,
       false},
      {"the local server is down, before the selection is read",
       [](Scene& t) {
         auto s = t.settings();
         s.polish.provider = "ollama";
         t.set_settings(s);
         t.ollama_up_ = false;
         // A usable selection is there, so the stopped server is the only thing that can end this
         // run.
         t.field_text("text", 0, 4);
       },
       {}, {"error model: ollama is not running — start it, or choose a cloud provider in Settings [Open Settings]"},
       std::nullopt, false},
      {"the key-event backend cannot be opened", [](Scene& t) { t.fake_->open_error = "no XTest"; }, {},
       {"error permission: Transform needs Accessibility to read the selection [Open Settings]"}, std::nullopt, false},
      {"the application refuses the write",
       [](Scene& t) {
         t.field_text("text", 0, 4);
         // The field turns read-only only after the selection was read, so the transform succeeds
         // and just the write fails. The result must then reach the clipboard and still be
         // recorded for undo.
         t.on_model_ = [&t] { t.field_->editable = false; };
       },
       {"Text."},
       {"state polishing", "state idle",
        "error inject: Copied to clipboard — this app would not let us replace the selection"},
       "Text.", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Scene t;
    r.setup(t);
    t.answers_.assign(r.answers.begin(), r.answers.end());
    transform_selection(t.svc(), "clean");
    EXPECT_EQ(t.events(), r.want_events);
    if (r.want_clipboard) {
      EXPECT_EQ(t.clipboard(), r.want_clipboard);
    }
    // Only the presence of a record is compared: it exists exactly where a transformed text was
    // produced, in place or copied.
    EXPECT_EQ(t.last_ai_edit().has_value(), r.want_undo);
  }
}

TEST_F(Transform, AnApplicationThatOnlyCopiesGetsTheResultPastedOverItsSelection) {
  add_rules_transform();
  // Selects "loud", the 4 characters from offset 10 to the end, so a space added by the paste
  // would show up as the last character of the field.
  field_text("make this loud", 10, 4);
  // With this attribute failing, accessibility cannot supply the selection, and the text has to be
  // read by copying.
  field_->failing.insert("AXSelectedText");
  transform_selection(svc(), "shout");
  // Pasted over the selection, with no space after it even with the trailing space on.
  EXPECT_TRUE(settings().injection.trailing_space);
  EXPECT_EQ(field_->value, "make this LOUD");
}

}  // namespace
}  // namespace vorbellix::selection::testing
