// Pasting the last dictation again (from memory or from the history) and a snippet by its
// shortcut: always the clipboard paste, never fitted, and the clipboard when keys cannot be sent.
#include "selection/internal/paste.hpp"

#include "core/log.hpp"
#include "fixture.hpp"
#include "selection/shortcuts.hpp"

namespace vorbellix::selection::testing {
namespace {

using Strings = std::vector<std::string>;

class Paste : public SelectionFixture {};

TEST_F(Paste, TheLastDictationComesFromMemoryThenTheHistory) {
  struct Row {
    const char* name;
    std::function<void(Scene&)> setup;
    // A pasted text is expected with one space added at its end. Text that is only left on the
    // clipboard, as in the tests below, has none.
    std::string want_field;
    Strings want_events;
  } rows[] = {
      {"from memory, without reading the history",
       [](Scene& t) {
         t.set_last_dictation({"raw", "Delivered text.", {}});
         t.history_off();
       },
       "Delivered text. ", {}},
      {"after a restart: the newest row's cleaned text, ties by the larger id",
       [](Scene& t) {
         // The first row loses by its date. The other two share a timestamp, so the one inserted
         // later, with the larger id, is chosen.
         t.add_history("2026-12-01T10:00:00Z", "older");
         t.add_history("2026-12-02T10:00:00Z", "first raw", std::string("First cleaned."));
         t.add_history("2026-12-02T10:00:00Z", "second raw", std::string("Second cleaned."));
       },
       "Second cleaned. ", {}},
      {"a row never cleaned gives its raw transcript",
       [](Scene& t) { t.add_history("2026-12-02T10:00:00Z", "just raw"); }, "just raw ", {}},
      {"history off", [](Scene& t) { t.history_off(); }, "",
       {"error history: History is off, so there is no last transcript"}},
      {"history empty", [](Scene& t) { t.history_on(); }, "", {"error history: Nothing dictated yet"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Scene t;
    r.setup(t);
    auto s = t.settings();
    s.injection.strategy = settings::InjectionStrategy::Ax;  // pasted all the same
    t.set_settings(s);
    paste_last_dictation(t.svc());
    EXPECT_EQ(t.field_->value, r.want_field);
    EXPECT_EQ(t.events(), r.want_events);
    // Rows that end in an error send no paste, so the key list is indexed only where text was
    // expected in the field.
    if (!r.want_field.empty()) {
      EXPECT_EQ(t.keys()[1], "click 9");
    }
  }
}

TEST_F(Paste, AFailedPasteLeavesTheTextOnTheClipboard) {
  set_last_dictation({"raw", "Delivered.", {}});
  // This fails the sending of the key, after the input backend has opened. The text then stays on
  // the clipboard without the added space, and the reason is logged.
  fake_->click_error = "XTest refused the key";
  core::log::Capture log;
  paste_last_dictation(svc());
  EXPECT_EQ(clipboard(), "Delivered.");
  EXPECT_TRUE(log.contains(core::log::Level::Warn,
                           "paste-last fell back to the clipboard: the paste was never confirmed by the focused app: "
                           "XTest refused the key"));
}

TEST_F(Paste, ASnippetIsPastedWithItsVariablesOrCopiedWhenKeysCannotBeSent) {
  auto s = settings();
  s.injection.strategy = settings::InjectionStrategy::Keystroke;
  s.snippets.items.push_back({"sig", "signature", "Regards from {app}", std::nullopt});
  set_settings(s);
  // The variable becomes the name of the front application, "Notes" in the fixture. Keystroke is
  // the configured strategy, yet the key events show a paste.
  on_snippet_shortcut(svc(), "sig");
  EXPECT_EQ(field_->value, "Regards from Notes ");
  EXPECT_EQ(keys()[1], "click 9");

  Scene t;
  t.set_settings(s);
  // Here the input backend cannot even be opened, so nothing is typed. The expanded snippet is
  // copied and the only report is a log line: no error event is sent.
  t.fake_->open_error = "no XTest extension";
  core::log::Capture log;
  on_snippet_shortcut(t.svc(), "sig");
  EXPECT_EQ(t.field_->value, "");
  EXPECT_EQ(t.clipboard(), "Regards from Notes");
  EXPECT_TRUE(log.contains(core::log::Level::Warn, "snippet copied to the clipboard instead of pasted: injection failed: could not open the input backend: no XTest extension"));
  EXPECT_TRUE(t.events().empty());

  // A shortcut can fire for a snippet that the settings no longer hold. It is looked up by id, not
  // found, and only logged.
  on_snippet_shortcut(t.svc(), "gone");
  EXPECT_TRUE(log.contains(core::log::Level::Warn, "snippet gone fired but is no longer in settings"));
}

TEST_F(Paste, RestoringTheClipboardAfterASnippetPaste) {
  // Puts text on the clipboard as another application would, so the paste has something to give
  // back.
  fake_->pasteboard().foreign_write({{{{std::string(platform::kPlainTextType), "before"}}}});
  // The scene's sleep does nothing and its spawn runs tasks at once, so the restore needs no
  // waiting and can be checked right after the call.
  paste_snippet_task(svc(), "snippet body");
  EXPECT_EQ(field_->value, "snippet body ");
  EXPECT_EQ(clipboard(), "before");
}

}  // namespace
}  // namespace vorbellix::selection::testing
