// Inserting a dictation on the fake desktop: the context read, fitting, the spoken send, the
// injectors with their fall-back, and the pieces around file mentions.
#include "inject/insert.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "context/ide.hpp"
#include "core/log.hpp"
#include "desktop_fixture.hpp"
#include "inject/ax.hpp"
#include "inject/injectors.hpp"
#include "text/white_space.hpp"

namespace vorbellix::inject {
namespace {

using front_app::AppSurface;
using testing::DesktopFixture;

// Most tests send a whole dictation through the insertion and then look at what the fake kept: the
// field's value, the list of key, paste and wait events, and the pasteboard. On the way the text
// around the cursor is read, the text is fitted to it, and an injector delivers it, with the paste
// as the fall-back. A successful insertion with a context also fills the slots that the edit watch
// reads later. Tests that want no context make the selected range unreadable, and the text then
// gets a trailing space.
struct InsertTest : ::testing::Test, DesktopFixture {};

TEST_F(InsertTest, SpokenSendPressesReturnAfterTheInsertion) {
  settings.injection.spoken_send = true;
  struct Row {
    const char* name;
    AppSurface surface;
    std::string text;
    // The transcript as first heard. It can carry the command when the text to insert no longer
    // does, as in the row "Looks good.", where the text lands whole and Return still follows.
    std::optional<std::string> raw;
    std::string landed;
    bool returned;
  };
  // The surface decides whether the command is obeyed: the chat and assistant rows press Return,
  // while the e-mail row inserts the words as spoken. When the command is the whole text, nothing
  // is pasted, yet Return is still pressed.
  const Row rows[] = {
      {"the command alone in a chat injects nothing", AppSurface::Chat, "Press enter.", std::nullopt, "", true},
      {"an e-mail keeps the words and sends nothing", AppSurface::Email, "Thanks, press enter", std::nullopt,
       "Thanks, press enter ", false},
      {"the raw transcript carries the command", AppSurface::Assistant, "Looks good.", "looks good press enter",
       "Looks good. ", true},
      {"the command goes, the text stays", AppSurface::Chat, "Sounds good, press enter!", std::nullopt,
       "Sounds good! ", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DesktopFixture f;
    f.settings.injection.spoken_send = true;
    f.field->failing.insert("AXSelectedTextRange");  // no context: the text lands as fitted alone
    ASSERT_TRUE(insert_text(f.state, {InjectionStrategy::Clipboard, r.text, std::nullopt, r.surface, r.raw, {}}, f.settings));
    EXPECT_EQ(f.field->value, r.landed);
    const auto events = f.fake->events();
    const auto ret = std::find(events.begin(), events.end(), "click 36");
    EXPECT_EQ(ret != events.end(), r.returned);
    if (ret != events.end()) {
      // The next line looks at the event before Return, which does not exist if Return came first.
      ASSERT_NE(ret, events.begin());
      EXPECT_EQ(*(ret - 1), "wait 100");  // Return waits 100 ms after the paste
    }
    auto last = f.slots.last_insertion.lock();
    // The text may have landed, but the record needs the text around the cursor, and none could be
    // read here.
    EXPECT_FALSE(**last);
  }
}

TEST_F(InsertTest, ContextIsReadAroundTheCursorAndRecorded) {
  struct Row {
    const char* name;
    std::string value;
    std::int64_t caret;
    // The longest range the fake field will return in one read; longer ones fail. Zero sets no
    // limit, as the row reading 200 characters shows.
    std::int64_t longest_range;
    std::string before, after;
  };
  const std::string long_value(250, 'x');
  // With the caret at 5 a start 200 characters back would be -195, so it becomes 0 and "Hello" is
  // read. In the field of 500 the two reads cover 50 to 250 and 250 to 450. In "ab cd" with a
  // limit of 2, the reads of 200 and of the remaining 3 characters both fail after the caret, and
  // the last attempt with one character gives " ".
  const Row rows[] = {
      {"a caret in the first characters clamps to the start", "Hello there", 5, 0, "Hello", " there"},
      {"a long field gives 200 characters each side", long_value + long_value, 250, 0,
       std::string(200, 'x'), std::string(200, 'x')},
      {"the 200-character read and the rest fail, one character is read", "ab cd", 2, 2, "ab", " "},
      {"both reads after fail: empty, still a context", "ab", 2, 0, "ab", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DesktopFixture f;
    f.field->value = r.value;
    f.field->select(r.caret, 0);
    f.field->longest_range = r.longest_range;
    const auto context = read_cursor_context(f.fake->desktop());
    // A side that is empty does not make the context missing; the last row has nothing after the
    // caret and must still pass here.
    ASSERT_TRUE(context);
    EXPECT_EQ(context->before, r.before);
    EXPECT_EQ(context->after, r.after);
  }

  field->value = "Thanks ";
  field->select(7, 0);
  ASSERT_TRUE(insert_text(state, {InjectionStrategy::Clipboard, "There we go.", std::nullopt, AppSurface::Other, {}, {}},
                          settings));
  // It continues a sentence; with a context there is no trailing space.
  EXPECT_EQ(field->value, "Thanks there we go.");
  auto last = slots.last_insertion.lock();
  ASSERT_TRUE(**last);
  // The record keeps the fitted text, not the dictated one, because it is what a later read of the
  // field will find. "Thanks " is the text before the insertion, and 42 is the fixture's
  // application.
  EXPECT_EQ(***last, (LastInsertion{"there we go.", "Thanks ", "", 42}));
  auto text = slots.last_inserted_text.lock();
  EXPECT_EQ(**text, "there we go.");
}

// What the insertion records is what the edit watch finds the paste by: a dictation into the middle
// of a short field, one word of it then corrected, is read back as the corrected stretch.
TEST_F(InsertTest, AnEditOfADictationInTheMiddleOfAFieldIsFound) {
  field->value = "Note: ok";
  // Offset 6 lies right before "ok", so the record gets text on both sides to find the region by.
  field->select(6, 0);
  ASSERT_TRUE(insert_text(state, {InjectionStrategy::Clipboard, "We meet on tuesday", std::nullopt, AppSurface::Other, {}, {}},
                          settings));
  auto last = slots.last_insertion.lock();
  ASSERT_TRUE(**last);
  // A copy of the record, since the comparison below builds the corrected text from it. The test
  // does not fix how the first letter was fitted.
  const LastInsertion record = ***last;
  const std::size_t at = field->value->find("tuesday");
  // With npos the replacement below would throw, so the test stops here and prints the field.
  ASSERT_NE(at, std::string::npos) << *field->value;
  field->value->replace(at, 7, "Thursday");
  std::optional<ax::EditReadResult> got;
  ax::read_edited_region(state.desktop, record, [&](ax::EditReadResult r) { got = std::move(r); });
  ASSERT_TRUE(got);
  // Null for the other two outcomes, a retry or a stop, which would both mean that the edit was
  // missed.
  const auto* edited = std::get_if<ax::Edited>(&*got);
  ASSERT_TRUE(edited) << "the field: " << *field->value;
  std::string corrected = record.text;
  corrected.replace(corrected.find("tuesday"), 7, "Thursday");
  // Trimmed on both sides, because a space added between the dictation and "ok" may or may not be
  // counted into the region.
  EXPECT_EQ(text::trim(edited->text), text::trim(corrected));
}

TEST_F(InsertTest, OffTheMainThreadTheTextGoesInWithoutContext) {
  field->value = "Thanks ";
  // Has to exist before the thread starts, or the message would be written before anything
  // collects it.
  core::log::Capture log;
  std::thread([&] {
    // The assertion leaves only the lambda when it fails; the checks after the join still run.
    ASSERT_TRUE(read_cursor_context(state.desktop) == std::nullopt);
  }).join();
  const auto lines = log.of("vorbellix_lib::inject::ax");
  // Exactly one message: a refused read must not log again for every shorter range it could try.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "AXUIElementCopyParameterizedAttributeValue: called off the main thread; use lib::on_main to hop first");
}

TEST_F(InsertTest, PasswordFieldsAreNeverRead) {
  field->role = "AXSecureTextField";
  field->value = "hunter2";
  ASSERT_TRUE(insert_text(state, {InjectionStrategy::Clipboard, "word", std::nullopt, AppSurface::Other, {}, {}},
                          settings));
  // Checked after the whole insertion, so it covers the context read as well as the paste itself.
  EXPECT_EQ(fake->secret_reads(), 0);
  auto last = slots.last_insertion.lock();
  EXPECT_FALSE(**last);  // no context was read, so nothing is recorded
}

TEST_F(InsertTest, AxWithoutAccessFallsBackToThePaste) {
  // Makes the injection through accessibility fail with the permission error expected in the
  // warning below.
  fake->trusted = false;
  field->failing.insert("AXSelectedTextRange");
  core::log::Capture log;
  // The call still succeeds, since the text did arrive; the warning is the only trace of the first
  // attempt.
  ASSERT_TRUE(insert_text(state, {InjectionStrategy::Ax, "hello", std::nullopt, AppSurface::Other, {}, {}}, settings));
  EXPECT_EQ(field->value, "hello ");
  EXPECT_TRUE(log.contains(core::log::Level::Warn,
                           "Ax injection failed (accessibility permission is not granted); pasting instead"));
}

TEST_F(InsertTest, InjectorsAndTheirFailures) {
  struct Row {
    const char* name;
    InjectionStrategy strategy;
    std::optional<std::string> open_error;
    // Whether the field accepts a direct write. A paste lands even when it does not, which is what
    // the fall-back row relies on.
    bool editable;
    std::string text;
    std::string landed;
    std::optional<std::string> error;
    // What the pasteboard must hold afterwards; an empty string means that it is not checked for
    // that row.
    std::string clipboard;
  };
  // In the last row no key events can be sent at all, so the text stays on the pasteboard for the
  // caller. It is "hi" without the trailing space, unlike the rows where the text reaches the
  // field.
  const Row rows[] = {
      {"ax writes the selection", InjectionStrategy::Ax, std::nullopt, true, "hi", "hi ", std::nullopt, ""},
      {"ax refused falls back to the paste", InjectionStrategy::Ax, std::nullopt, false, "hi", "hi ", std::nullopt,
       ""},
      {"keystroke types an empty text as one space", InjectionStrategy::Keystroke, std::nullopt, true, "", " ",
       std::nullopt, ""},
      {"keystroke types the text", InjectionStrategy::Keystroke, std::nullopt, true, "ok", "ok ", std::nullopt, ""},
      {"no key-event library: the text stays on the clipboard", InjectionStrategy::Clipboard, "no X display", true,
       "hi", "", "injection failed: could not open the input backend: no X display", "hi"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DesktopFixture f;
    f.fake->open_error = r.open_error;
    f.field->editable = r.editable;
    auto result = inject_with_fallback(f.state, r.strategy, r.text, f.settings);
    // Turns the result into an optional error, so that one comparison covers both success and the
    // exact message.
    EXPECT_EQ(result ? std::nullopt : std::optional<std::string>(result.error()), r.error);
    EXPECT_EQ(f.field->value, r.landed);
    if (!r.clipboard.empty()) {
      EXPECT_EQ(f.fake->pasteboard().read_text(), r.clipboard);
    }
  }
}

TEST_F(InsertTest, TheBackendIsOpenedOnceAndShared) {
  auto first = open_input_backend(state);
  auto second = open_input_backend(state);
  ASSERT_TRUE(first && second);
  // Both calls must hand out the same object, and the count of handles shows that no second one
  // was opened and thrown away.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(fake->opened_handles(), 1);
}

TEST_F(InsertTest, TrailingSpaceRules) {
  struct Row {
    const char* name;
    std::string text;
    std::string handed;
  };
  // The space separates this dictation from the next. It is not doubled, and it is left out after
  // an ideograph, since such scripts do not put spaces between words.
  const Row rows[] = {
      {"a word gets a space", "word", "word "},
      {"a space already there", "word ", "word "},
      {"an ideograph takes none", "\u597D", "\u597D"},
      {"an empty text becomes one space", "", " "},
  };
  for (const Row& r : rows) {
    DesktopFixture f;
    f.fake->trusted = true;
    KeystrokeInjector keys(f.fake->desktop());
    ASSERT_TRUE(run_injector(f.fake->desktop(), r.text, keys, f.settings)) << r.name;
    // The events are taken without the waits, so the last one is the typing even if a wait follows
    // it.
    EXPECT_EQ(f.keys().back(), "type " + r.handed) << r.name;
  }
}

TEST(SplitMentions, Table) {
  using context::ide::TextPiece;
  using K = TextPiece::Kind;
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> files;
    std::vector<TextPiece> pieces;
  };
  // The @ stays at the end of the text piece and the mention holds the file name alone, so the
  // pieces joined together give the text again. Both "main.rs" and "main" fit at the same place;
  // taking the shorter one would leave ".rs" behind as text. Pieces follow the order in the text
  // and not the order of the file list, and no empty piece is added after a mention at the end.
  const Row rows[] = {
      {"the longer name wins at one place", "look at @main.rs please", {"main.rs", "main"},
       {{K::Text, "look at @"}, {K::Mention, "main.rs"}, {K::Text, " please"}}},
      {"a mention first", "@main.rs", {"main.rs"}, {{K::Text, "@"}, {K::Mention, "main.rs"}}},
      {"no mention", "plain text", {"main.rs"}, {{K::Text, "plain text"}}},
      {"two mentions in order", "@b.ts and @a.ts", {"a.ts", "b.ts"},
       {{K::Text, "@"}, {K::Mention, "b.ts"}, {K::Text, " and @"}, {K::Mention, "a.ts"}}},
  };
  for (const Row& r : rows) EXPECT_EQ(context::ide::split_mentions(r.text, r.files), r.pieces) << r.name;
}

TEST_F(InsertTest, MentionsArePastedInPiecesWithTab) {
  field->failing.insert("AXSelectedTextRange");
  ASSERT_TRUE(insert_text(state, {InjectionStrategy::Ax, "look at @main.rs please", std::nullopt, AppSurface::Code, {},
                                  {"main.rs", "main"}},
                          settings));
  // The trailing space comes once, after the last piece; one after "look at @" would separate the
  // @ from the file name.
  EXPECT_EQ(field->value, "look at @main.rs please ");
  const auto events = fake->events();
  const auto tab = std::find(events.begin(), events.end(), "click 48");
  ASSERT_NE(tab, events.end());
  // The wait stands directly before Tab, so that the editor has 350 ms to show its suggestions for
  // the name before Tab accepts one.
  EXPECT_EQ(*(tab - 1), "wait 350");
  EXPECT_NE(std::find(events.begin(), events.end(), "wait 150"), events.end());

  // File names but no mention: one paste with the clipboard although the caller chose "ax".
  DesktopFixture f;
  f.field->failing.insert("AXSelectedTextRange");
  ASSERT_TRUE(insert_text(f.state, {InjectionStrategy::Ax, "no mention here", std::nullopt, AppSurface::Code, {},
                                    {"main.rs"}},
                          f.settings));
  const auto keys = f.keys();
  // With nothing to split at, the text must go in as one single paste.
  EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](const std::string& e) { return e.starts_with("paste "); }), 1);
  EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](const std::string& e) { return e.starts_with("set "); }), 0);
}

TEST_F(InsertTest, AFailedPieceLeavesTheWholeTextOnTheClipboard) {
  field->failing.insert("AXSelectedTextRange");
  fake->click_error = "the key was refused";
  auto result = insert_text(state, {InjectionStrategy::Clipboard, "see @a.ts now", std::nullopt, AppSurface::Code, {},
                                    {"a.ts"}},
                            settings);
  // The message may only be asked for when the result holds an error, so a success has to end the
  // test here.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the paste was never confirmed by the focused app: the key was refused");
  // All of the text and not just the piece being pasted when the key failed, so nothing of the
  // dictation is lost.
  EXPECT_EQ(fake->pasteboard().read_text(), "see @a.ts now");
}

}  // namespace
}  // namespace vorbellix::inject

namespace vorbellix::inject {
namespace {

TEST_F(InsertTest, NoWindowInFrontLeavesTheTextOnTheClipboard) {
  // The field still exists, but no application is in front to receive a key.
  fake->bring_to_front(std::nullopt);
  auto result = insert_text(state, {InjectionStrategy::Clipboard, "hello", std::nullopt, AppSurface::Other, {}, {}},
                            settings);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the paste was never confirmed by the focused app: no window has the keyboard focus");
  // Here the pasteboard holds the text as prepared for the paste, with its trailing space.
  EXPECT_EQ(fake->pasteboard().read_text(), "hello ");
  // No key may be pressed when nothing has the focus, so the check for a window must come before
  // the paste shortcut is sent.
  for (const auto& e : fake->events()) EXPECT_FALSE(e.starts_with("click")) << e;
}

}  // namespace
}  // namespace vorbellix::inject
