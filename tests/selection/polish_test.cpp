// Polishing and translating the selection or the last dictation: the exact events of each run, what
// lands in the document or on the clipboard, the undo record and the last-dictation records.
#include "selection/internal/polish.hpp"

#include "core/log.hpp"
#include "fixture.hpp"

namespace vorbellix::selection::testing {
namespace {

using Strings = std::vector<std::string>;

// Drives polish_selection from a scripted field, a stored dictation and scripted answers, then
// compares what the run left behind. The tests pin an order of preference: a selection comes
// first, then the last dictation if it stands before the caret, then the last dictation on its
// own, whose result can only go to the clipboard. When the text to polish is the dictation itself,
// the model gets its source text instead of what is on the screen.
class Polish : public SelectionFixture {};

// Joins n one-letter words with single spaces and none at the end: words(3) is "w w w". For n
// above zero the result has 2n - 1 bytes, and zero gives an empty string.
std::string words(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? " w" : "w";
  return out;
}

// The rows also fix the order of events: a run refused early sends only its error, while one that
// fails after "state polishing" sends "state idle" before the error, so the polishing state is
// never left standing.
TEST_F(Polish, EachRunSendsItsExactEvents) {
  struct Row {
    const char* name;
    bool translate;
    std::function<void(Scene&)> setup;
    Strings answers;
    Strings want_events;
    // An empty string is a real expectation, that the field is still empty; only nullopt skips the
    // check.
    std::optional<std::string> want_field;  // none: the field is not looked at
    // Counts the requests made, whether or not the answer was usable: a timeout counts 1, an
    // unknown translation target 0.
    std::size_t want_asks;
  };
  // Outer spaces survive a replacement. In "Say hello wrld now" the selection starts at 4 and is
  // 11 long, so it takes in the space after "wrld"; the answer "hello world." has none, yet the
  // field ends up with the space before "now".
  const Row rows[] = {
      {"nothing selected and no dictation", false, [](Scene&) {}, {},
       {"error polish: Nothing to polish — select some text or dictate first"}, "", 0},
      {"translate with nothing to work on", true, [](Scene&) {}, {},
       {"error translate: Nothing to translate — select some text or dictate first"}, "", 0},
      {"a selection polished in place", false, [](Scene& t) { t.field_text("Say hello wrld now", 4, 11); },
       {"hello world."}, {"state polishing", "state idle"}, "Say hello world. now", 1},
      {"a selection translated in place", true, [](Scene& t) { t.field_text(" hola mundo ", 0, 12); },
       {"Hello world"}, {"state polishing translate", "state idle"}, " Hello world ", 1},
      {"a translation target the table does not know", true,
       [](Scene& t) {
         auto s = t.settings();
         // The target is looked up only after the run has announced itself, so this row expects
         // both state events but no model request.
         s.hotkeys.translate_to = "xx";
         t.set_settings(s);
         t.field_text("hola", 0, 4);
       },
       {}, {"state polishing translate", "state idle", "error translate: There is no translation into xx"}, "hola", 0},
      {"the model runs out of time", false, [](Scene& t) { t.field_text("some text", 0, 9); },
       {std::string(kTimesOut)},
       {"state polishing", "state idle", "error polish: The model did not answer in time — nothing was changed"},
       "some text", 1},
      {"the model fails", false, [](Scene& t) { t.field_text("some text", 0, 9); }, {},
       {"state polishing", "state idle", "error polish: The model did not return anything usable"}, "some text", 1},
      {"the model answers blank", false, [](Scene& t) { t.field_text("some text", 0, 9); }, {"  \n"},
       {"state polishing", "state idle", "error polish: The model did not return anything usable"}, "some text", 1},
      {"the provider cannot be used", false,
       [](Scene& t) {
         t.resolve_error_ = "Add an OpenAI key in Settings";
         t.field_text("some text", 0, 9);
       },
       {}, {"error model: Add an OpenAI key in Settings [Open Settings]"}, "some text", 0},
      {"the local server is down", false,
       [](Scene& t) {
         auto s = t.settings();
         s.polish.provider = "ollama";
         t.set_settings(s);
         // No text is set up here, yet the expected error is about the server and not "Nothing to
         // polish": the server is checked before any text is looked for.
         t.ollama_up_ = false;
       },
       {},
       {"error model: ollama is not running — start it, or choose a cloud provider in Settings [Open Settings]"}, "",
       0},
      {"a password field is never read", false,
       [](Scene& t) {
         t.field_->role = "AXSecureTextField";
         t.field_text("hunter2", 0, 7);
       },
       {}, {"error polish: Password fields are never read"}, std::nullopt, 0},
      {"1001 words are refused before any model call", false,
       [](Scene& t) {
         // 1001 words make 2001 bytes, one word over the limit. Every character is one byte, so
         // size() also serves as the selection length.
         const std::string w = words(1001);
         t.field_text(w, 0, static_cast<std::int64_t>(w.size()));
       },
       {}, {"error polish: Too long to change at once — select up to 1000 words"}, std::nullopt, 0},
      {"1000 words go through", false,
       [](Scene& t) {
         // The limit is inclusive: exactly 1000 words, 1999 bytes, are still sent and replaced.
         const std::string w = words(1000);
         t.field_text(w, 0, static_cast<std::int64_t>(w.size()));
       },
       {"short"}, {"state polishing", "state idle"}, "short", 1},
      {"a selection changed before the put-back goes to the clipboard", false,
       [](Scene& t) {
         t.field_text("first text", 0, 10);
         // Shrinks the selection from "first text" to "first" after the text was read. The
         // put-back must notice that the selection is no longer what the model was given and leave
         // the field alone.
         t.on_model_ = [&t] { t.field_->select(0, 5); };
       },
       {"First text."},
       {"state polishing", "state idle",
        "error inject: Copied to clipboard — this app would not let us replace the selection"},
       "first text", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new scene for each row keeps changed settings, field roles and hooks from reaching the
    // next one.
    Scene t;
    r.setup(t);
    // An empty list means that the model call fails, which is a different case from a scripted
    // blank answer.
    t.answers_.assign(r.answers.begin(), r.answers.end());
    polish_selection(t.svc(), r.translate);
    EXPECT_EQ(t.events(), r.want_events);
    if (r.want_field) {
      EXPECT_EQ(t.field_->value, *r.want_field);
    }
    EXPECT_EQ(t.asks_.size(), r.want_asks);
    // Checked for every row, since the password row could show the right message even if the text
    // had been fetched first.
    EXPECT_EQ(t.fake_->secret_reads(), 0);
  }
}

TEST_F(Polish, ASuccessfulRunRecordsTheUndoAndAFailedOneDoesNot) {
  field_text("teh plan", 0, 8);
  answers_ = {"The plan."};
  polish_selection(svc(), false);
  // The record holds the text before, the text after and the applied flag; true means that the
  // next undo goes back to "teh plan".
  EXPECT_EQ(last_ai_edit(), (inject::LastAiEdit{"teh plan", "The plan.", true}));
  ASSERT_EQ(asks_.size(), 1u);
  // An ordinary selection is no dictation, so the request is not marked as a clean-up step and
  // carries the "clean" transform.
  EXPECT_FALSE(asks_[0].cleanup_step);
  EXPECT_EQ(asks_[0].transforms.at(0).id, "clean");

  **last_ai_edit_.lock() = std::nullopt;
  // The first run's record has been cleared by now, so whatever is found after the failed run
  // could only come from that run.
  field_text("again", 0, 5);
  polish_selection(svc(), false);  // no answer scripted: nothing usable
  EXPECT_EQ(last_ai_edit(), std::nullopt);
}

TEST_F(Polish, TheDictationBeforeTheCaretIsRepolishedFromItsSourceAndKeptInStep) {
  auto rules = settings();
  settings::Transform tidy;
  // The stored dictation below names this transform by its id, so it has to be in the settings
  // before the run.
  tidy.id = "tidy";
  tidy.kind = settings::TransformKind::Rules;
  rules.transforms.items.push_back(tidy);
  set_settings(rules);
  set_last_dictation({"hello world how are you", "Hello world, how are you?", {"tidy"}});
  // Includes the space typed after the dictation. The field has to end in this same text at the
  // caret, offset 32, for the dictation to be recognised there.
  set_last_inserted("Hello world, how are you? ");
  field_text("Note: Hello world, how are you? ", 32, 0);
  answers_ = {"Hello, world. How are you?"};
  core::log::Capture log;
  polish_selection(svc(), false);
  EXPECT_TRUE(log.contains(core::log::Level::Info, "polish: works on the dictation before the cursor"));
  EXPECT_EQ(events(), (Strings{"state polishing", "state idle"}));
  EXPECT_EQ(field_->value, "Note: Hello, world. How are you? ");
  ASSERT_EQ(asks_.size(), 1u);
  EXPECT_TRUE(asks_[0].cleanup_step);
  EXPECT_EQ(asks_[0].text, "hello world how are you");
  // The dictation ran no model transform, so the polish transform is added after its own.
  ASSERT_EQ(asks_[0].transforms.size(), 2u);
  EXPECT_EQ(asks_[0].transforms[1].id, "clean");
  // The raw source stays, so a further polish would start from the spoken words again. The "clean"
  // transform added for this run is not written into the dictation's own list.
  EXPECT_EQ(**shared_->dictation.last_dictation.lock(),
            (pipeline::LastDictation{"hello world how are you", "Hello, world. How are you?", {"tidy"}}));
  EXPECT_EQ(last_inserted(), "Hello, world. How are you? ");
  // The undo record leaves out the trailing space that the last-inserted text keeps.
  EXPECT_EQ(last_ai_edit(), (inject::LastAiEdit{"Hello world, how are you?", "Hello, world. How are you?", true}));

  // A translation then starts from what stands before the caret, and becomes the new source.
  answers_ = {"Hallo, Welt. Wie geht es dir?"};
  auto s = settings();
  s.hotkeys.translate_to = "de";
  set_settings(s);
  polish_selection(svc(), true);
  EXPECT_EQ(asks_.back().text, "Hello, world. How are you?");
  EXPECT_EQ(field_->value, "Note: Hallo, Welt. Wie geht es dir? ");
  EXPECT_EQ((**shared_->dictation.last_dictation.lock())->source_text, "Hallo, Welt. Wie geht es dir?");
}

TEST_F(Polish, SelectingTheLastDictationWithOtherSpacesStartsFromItsSource) {
  set_last_dictation({"good morning team", "Good morning, team.", {}});
  // The 22 selected characters are two of the three leading spaces, the 19 of the dictation and
  // one of the two trailing spaces. Such a loose selection must still match the dictation, and all
  // the spaces must survive.
  field_text("x   Good morning, team.  y", 2, 22);
  answers_ = {"Good morning, everyone."};
  core::log::Capture log;
  polish_selection(svc(), false);
  EXPECT_TRUE(log.contains(core::log::Level::Info, "polish: works on the dictation, selected"));
  EXPECT_EQ(asks_.at(0).text, "good morning team");
  EXPECT_EQ(field_->value, "x   Good morning, everyone.  y");
}

TEST_F(Polish, TheCopyFallbackReadsTheSelectionAndLeavesTheClipboardAsItWas) {
  // One item with two types: comparing whole items at the end also catches a restore that brings
  // back only the plain text.
  const std::vector<platform::PasteboardItem> before = {
      {{{"image/png", std::string("\x89PNG", 4)}, {std::string(platform::kPlainTextType), "kept"}}}};
  fake_->pasteboard().foreign_write(before);
  field_text("draft words", 0, 11);
  field_->failing.insert("AXSelectedText");  // the application answers no selection through accessibility
  answers_ = {"Final words."};
  core::log::Capture log;
  polish_selection(svc(), false);
  EXPECT_TRUE(log.contains(core::log::Level::Info, "polish: works on the selection, read with Ctrl+C"));
  EXPECT_EQ(events(), (Strings{"state polishing", "state idle"}));
  EXPECT_EQ(field_->value, "Final words.");
  EXPECT_EQ(fake_->pasteboard().items(), before);
}

TEST_F(Polish, AnEmptyAccessibilitySelectionGetsNoCopyChordAndTheDictationGoesToTheClipboard) {
  set_last_dictation({"buy milk", "Buy milk.", {}});
  // The caret stands at the end with nothing selected, so accessibility gives an empty answer and
  // not a failure. Only a failure may lead to Ctrl+C, which in some editors copies the whole line
  // when nothing is selected.
  field_text("unrelated", 9, 0);
  answers_ = {"Buy oat milk."};
  polish_selection(svc(), false);
  EXPECT_EQ(events(), (Strings{"state polishing", "state idle",
                               "error inject: Polished text copied — select the original to replace it in place"}));
  EXPECT_EQ(clipboard(), "Buy oat milk.");
  for (const auto& k : keys()) EXPECT_FALSE(k.starts_with("click")) << k;
}

}  // namespace
}  // namespace vorbellix::selection::testing
