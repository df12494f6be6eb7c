// Element access on the fake desktop: the focused element, ranges, the selection, the edit
// re-read after an insertion, the front application.
#include "inject/ax.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/json.hpp"
#include "desktop_fixture.hpp"
#include "context/front_app.hpp"

namespace vorbellix::inject {
namespace {

using testing::DesktopFixture;

// Each test puts the fake field, window or pasteboard into a known state, calls one reading or
// writing function on the desktop handle, and compares the answer with the fake. The handle comes
// from the inherited fixture, whose application has the process number 42 and whose constructor
// marks the test's thread as the main one. Functions that answer through a callback are expected
// to have called it before they return. Tables either reset the shared field for each row or build
// a whole fixture per row when a row changes more than the text.
struct AxTest : ::testing::Test, DesktopFixture {};

TEST_F(AxTest, SelectionReadsAndWrites) {
  field->value = "Hello World";
  // The arguments are a start and a length: 5 characters from offset 6 of "Hello World" are
  // "World".
  field->select(6, 5);
  EXPECT_EQ(ax::selected_text(state.desktop), "World");

  // Starts true so that the first call has to run its callback to make it false. The last call can
  // only answer true if the two refused ones left "World" selected.
  bool answer = true;
  ax::replace_selection_if_unchanged(state.desktop, "world", "there", true, [&](bool b) { answer = b; });
  EXPECT_FALSE(answer);  // differs in case only: left alone
  EXPECT_EQ(field->value, "Hello World");
  ax::replace_selection_if_unchanged(state.desktop, "World", "there", false, [&](bool b) { answer = b; });
  EXPECT_FALSE(answer);
  ax::replace_selection_if_unchanged(state.desktop, "World", "there", true, [&](bool b) { answer = b; });
  EXPECT_TRUE(answer);
  EXPECT_EQ(field->value, "Hello there");

  field->editable = false;  // a static text
  EXPECT_FALSE(ax::set_selected_text(state.desktop, "x"));
  EXPECT_EQ(field->value, "Hello there");

  // A range of length zero gives an empty string, not an error, even in the middle of the text and
  // on a group that was given no text.
  EXPECT_EQ(ax::string_for_range(*field, 3, 0), "");
  auto empty = std::make_shared<platform::headless::FakeElement>("AXGroup");
  EXPECT_EQ(ax::string_for_range(*empty, 0, 0), "");
}

TEST_F(AxTest, TextBeforeTheCaretIsFoundAtItOrOneCharacterBefore) {
  struct Row {
    const char* name;
    const char* value;
    std::int64_t caret;
    const char* text;
    // The wanted range leaves out white space at the ends of the searched text: "Good morning " is
    // found as 12 units from 4. It ends at 16, one before the caret at 17, which is the largest
    // gap accepted. Offsets count UTF-16 units, so the emoji row is 2 + 1 + 2 = 5 units long and
    // starts at 7 - 5 = 2.
    std::optional<platform::TextRange> want;
  } rows[] = {
      {"caret right after the text", "Say Good morning", 16, "Good morning", platform::TextRange{4, 12}},
      {"one space between text and caret", "Say Good morning now", 17, "Good morning ", platform::TextRange{4, 12}},
      {"two characters between: not found", "Good morning!!", 14, "Good morning", std::nullopt},
      {"an emoji counts two units", "x \U0001F600 ok", 7, "\U0001F600 ok", platform::TextRange{2, 5}},
      {"caret too early for the text", "Good", 4, "Good morning", std::nullopt},
      {"white space only", "   ", 3, "  ", std::nullopt},
  };
  for (const Row& r : rows) {
    field->value = r.value;
    field->select(r.caret, 0);
    EXPECT_EQ(ax::find_text_before_caret(*field, r.text), r.want) << r.name;
  }

  // The caret at 17 stands after the final space, but the selection made ends at 16, so that space
  // would survive a replacement.
  field->value = "Say Good morning ";
  field->select(17, 0);
  ASSERT_TRUE(ax::select_text_before_caret(state.desktop, "Good morning "));
  EXPECT_EQ(field->selection, (platform::TextRange{4, 12}));
  // Text and caret are the same as in the call that succeeded, so only the role can cause the
  // refusal. The counter shows that the value was not read before refusing.
  field->role = "AXSecureTextField";
  field->select(17, 0);
  EXPECT_FALSE(ax::select_text_before_caret(state.desktop, "Good morning "));
  EXPECT_EQ(fake->secret_reads(), 0);
}

TEST_F(AxTest, PasswordFieldsGiveNothing) {
  field->role = "AXSecureTextField";
  field->value = "hunter2";
  // The whole value is selected, so there is something to return, and the answer must still be
  // nullopt and not an empty string.
  field->select(0, 7);
  EXPECT_EQ(ax::selected_text(state.desktop), std::nullopt);
  EXPECT_EQ(fake->secret_reads(), 0);
}

TEST_F(AxTest, ClipboardTextOnlyFromThePlainFlavour) {
  // The item has content but no plain-text flavour, so the answer is nullopt; the image bytes must
  // not be taken for text.
  fake->pasteboard().foreign_write({{{{"image/png", "PNG"}}}});
  EXPECT_EQ(read_clipboard_text(state.desktop), std::nullopt);
  fake->pasteboard().foreign_write({{{{std::string(platform::kPlainTextType), "hi"}}}});
  EXPECT_EQ(read_clipboard_text(state.desktop), "hi");
}

TEST_F(AxTest, EditReReadOutcomes) {
  struct Row {
    const char* name;
    // The record holds the inserted text, the text before it, the text after it and the process
    // number of the application it went into.
    LastInsertion record;
    std::string field_now;
    bool secure;
    bool other_app_in_front;
    ax::EditReadResult expected;
  };
  // The region is what remains between the recorded surroundings: "Note: we meet on Thursday ok"
  // without "Note: " and " ok" is "we meet on Thursday", with one of four words changed. In "x w x
  // y z" the region "w x y z" shares no word with "a b c d", so the watch stops. Blank text after
  // the insertion cannot mark an end, which is why "Say hello there" gives all of "hello there".
  const Row rows[] = {
      {"one word changed", {"we meet on tuesday", "Note: ", " ok", 42}, "Note: we meet on Thursday ok", false, false,
       ax::Edited{"we meet on Thursday"}},
      {"every word rewritten", {"a b c d", "x ", "", 42}, "x w x y z", false, false, ax::Stop{}},
      {"empty text before: the region starts at 0", {"hello", "", " end", 42}, "hello world end", false, false,
       ax::Edited{"hello world"}},
      {"white space after: the region runs to the end", {"hello", "Say ", "  ", 42}, "Say hello there", false, false,
       ax::Edited{"hello there"}},
      {"the text before is gone", {"hello", "Dear Anna, ", "", 42}, "hello", false, false, ax::Stop{}},
      {"another application in front", {"hello", "", "", 42}, "hello", false, true, ax::Retry{}},
      {"a password field", {"hello", "", "", 42}, "hello", true, false, ax::Stop{}},
      {"a field of 25000 characters", {"hello", "", "", 42}, std::string(25000, 'a'), false, false, ax::Retry{}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh desktop for each row, because a secure subrole or a second application would
    // otherwise carry over into the next one.
    DesktopFixture f;
    f.field->value = r.field_now;
    // Here the subrole marks the password field, while other tests set the role; either one must
    // be enough.
    if (r.secure) f.field->subrole = "AXSecureTextField";
    // Adding an application also brings it to the front, so the front process is 7 while the
    // record says 42.
    if (r.other_app_in_front) f.fake->add_field(f.fake->add_app(7, "com.other", "Other"), "x");
    // Stays empty if the callback never runs, which the assertion below tells apart from a wrong
    // answer.
    std::optional<ax::EditReadResult> got;
    ax::read_edited_region(f.state.desktop, r.record, [&](ax::EditReadResult res) { got = std::move(res); });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, r.expected);
    EXPECT_EQ(f.fake->secret_reads(), 0);
  }
}

TEST_F(AxTest, FrontApplicationAndWindow) {
  EXPECT_EQ(context::frontmost_app_info(state.desktop),
            (front_app::FrontApp{"com.example.notes", "Notes", {}, {}, {}}));
  EXPECT_EQ(ax::focused_window_title(state.desktop), "Untitled");
  // Without a bundle identifier the application is still reported, by its name alone.
  auto& unnamed = fake->add_app(9, std::nullopt, "Éditeur", " ");
  (void)unnamed;
  EXPECT_EQ(context::frontmost_app_info(state.desktop), (front_app::FrontApp{{}, "Éditeur", {}, {}, {}}));
  EXPECT_EQ(ax::focused_window_title(state.desktop), std::nullopt);  // a blank title is none
  fake->bring_to_front(std::nullopt);
  EXPECT_EQ(context::frontmost_app_info(state.desktop), front_app::FrontApp{});

  struct Row {
    std::optional<std::string> source;
    std::optional<std::string> language;
  };
  // Only the part before the hyphen is kept, so "zh-Hans" gives "zh"; a code of 64 letters is
  // refused, not cut short.
  const Row rows[] = {{"ru", "ru"}, {"en-US", "en"}, {"zh-Hans", "zh"}, {std::nullopt, std::nullopt},
                      {std::string(64, 'a'), std::nullopt}};
  for (const Row& r : rows) {
    fake->input_language = r.source;
    EXPECT_EQ(context::keyboard_input_language(state.desktop), r.language) << r.source.value_or("none");
  }
}

TEST_F(AxTest, FocusedWindowCentreInBottomLeftCoordinates) {
  using platform::ScreenPoint;
  using platform::ValueKind;
  using platform::ValuePair;
  // The second screen is taller than the first, so a flip with the wrong height shows up in the
  // expected y.
  const std::vector<platform::Screen> screens{{{0, 0, 1440, 900}, {0, 25, 1440, 875}},
                                              {{1440, 0, 1920, 1080}, {1440, 0, 1920, 1050}}};
  struct Row {
    const char* name;
    std::optional<ValuePair> position;
    std::optional<ValuePair> size;
    bool in_front = true;
    std::optional<ScreenPoint> want;
  };
  // Window positions count down from the top, the result counts up from the bottom of the first
  // screen. The first row has its centre at 100 + 200 = 300 and 200 + 150 = 350, and 900 - 350 =
  // 550. The second has 700 + 150 = 850 and 900 - 850 = 50; the second screen's own height of 1080
  // would give 230.
  const Row rows[] = {
      {"a window on the first screen", ValuePair{ValueKind::Point, 100, 200}, ValuePair{ValueKind::Size, 400, 300}, true,
       ScreenPoint{300, 550}},
      {"a window on the second screen, lower than the first is tall", ValuePair{ValueKind::Point, 1600, 700},
       ValuePair{ValueKind::Size, 800, 300}, true, ScreenPoint{2000, 50}},
      {"no width", ValuePair{ValueKind::Point, 100, 200}, ValuePair{ValueKind::Size, 0, 300}, true, std::nullopt},
      {"a negative height", ValuePair{ValueKind::Point, 100, 200}, ValuePair{ValueKind::Size, 400, -1}, true,
       std::nullopt},
      {"no position", std::nullopt, ValuePair{ValueKind::Size, 400, 300}, true, std::nullopt},
      {"no size", ValuePair{ValueKind::Point, 100, 200}, std::nullopt, true, std::nullopt},
      {"the size holds a point", ValuePair{ValueKind::Point, 100, 200}, ValuePair{ValueKind::Point, 400, 300}, true,
       std::nullopt},
      {"no front application", ValuePair{ValueKind::Point, 100, 200}, ValuePair{ValueKind::Size, 400, 300}, false,
       std::nullopt},
  };
  for (const Row& r : rows) {
    // The window is shared by all rows, so an old position or size would hide the rows that test a
    // missing one.
    app.window->pairs.clear();
    if (r.position) app.window->pairs["AXPosition"] = *r.position;
    if (r.size) app.window->pairs["AXSize"] = *r.size;
    fake->bring_to_front(r.in_front ? std::optional<std::int32_t>(app.pid) : std::nullopt);
    EXPECT_EQ(ax::focused_window_center(state.desktop, screens), r.want) << r.name;
  }

  // The last row left no application in front. Without this line the next two checks would get
  // nullopt for that reason alone.
  fake->bring_to_front(app.pid);
  app.window->pairs = {{"AXPosition", {ValueKind::Point, 100, 200}}, {"AXSize", {ValueKind::Size, 400, 300}}};
  EXPECT_EQ(ax::focused_window_center(state.desktop, {}), std::nullopt) << "no screens";
  // Holds a point at first, so nullopt afterwards must have come from the call on the other
  // thread.
  std::optional<ScreenPoint> off{ScreenPoint{}};
  std::thread([&] { off = ax::focused_window_center(state.desktop, screens); }).join();
  EXPECT_EQ(off, std::nullopt) << "off the main thread";
}

}  // namespace
}  // namespace vorbellix::inject
