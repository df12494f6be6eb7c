// The clipboard paste on the fake desktop: what is restored afterwards and when, the paste chord
// through the current layout, and terminals.
#include "inject/keycode.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <thread>

#include "core/log.hpp"
#include "desktop_fixture.hpp"
#include "inject/injectors.hpp"

namespace vorbellix::inject {
namespace {

using platform::PasteboardItem;
using testing::DesktopFixture;

// Drives keycode::paste, copy_selection and v_keycode against a fake desktop that logs key events
// and waits as strings, so a test can check the order of steps as well as the final field and
// pasteboard. The length of a wait tells its purpose: 20 ms polls held modifiers, 100 ms holds the
// chord, 40 ms is the delay before the restore and 10 ms polls for a copy. Tests that need
// something to happen midway replace desktop.sleep and act on one of those lengths. The table
// tests build a fresh DesktopFixture for each row, so no state leaks between rows.
PasteboardItem text_item(std::string text) { return {{{std::string(platform::kPlainTextType), std::move(text)}}}; }

// Joins the googletest fixture with the fake desktop. paste opens a new backend on each call,
// after the test has set up the fake.
struct KeycodeTest : ::testing::Test, DesktopFixture {
  std::expected<void, InjectError> paste(const std::string& text, InjectOptions options = {}) {
    auto backend = open_input_backend(state);
    EXPECT_TRUE(backend);
    return keycode::paste(state.desktop, **backend, text, options);
  }
};

TEST_F(KeycodeTest, ThePreviousPasteboardComesBackOnlyWhenNobodyWroteMeanwhile) {
  // Two items, the first with two flavours, so a restore that kept only the first item or only one
  // flavour would fail the comparison. The length 4 counts the bytes 0x89, P, N and G.
  const std::vector<PasteboardItem> picture_and_text = {
      {{{"image/png", std::string("\x89PNG", 4)}, {"text/uri-list", "file:///a.png"}}}, text_item("second item")};
  struct Row {
    const char* name;
    std::vector<PasteboardItem> before;
    bool foreign_write;
    std::vector<PasteboardItem> after;
    bool unreadable = false;
  };
  const Row rows[] = {
      {"every item and flavour comes back", picture_and_text, false, picture_and_text},
      {"an empty pasteboard is emptied again", {}, false, {}},
      {"a write during the delay wins", {text_item("old")}, true, {text_item("theirs")}},
      {"an owner that could not be read is not emptied: the text stays", {text_item("old")}, false,
       {text_item("dictated")}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DesktopFixture f;
    f.fake->pasteboard().foreign_write(r.before);
    f.fake->pasteboard().set_unreadable(r.unreadable);
    platform::Desktop desktop = f.fake->desktop();
    auto fake = f.fake;
    // The third row's foreign write happens inside the 40 ms wait, after the chord and before the
    // restore. There the pasteboard goes from "old" to "dictated" to "theirs", and putting "old"
    // back would destroy the newer copy.
    desktop.sleep = [fake, foreign = r.foreign_write](std::chrono::milliseconds ms) {
      fake->note("wait " + std::to_string(ms.count()));
      if (foreign && ms.count() == 40) fake->pasteboard().foreign_write({text_item("theirs")});
    };
    f.state.desktop = desktop;
    auto backend = open_input_backend(f.state);
    ASSERT_TRUE(backend);
    ASSERT_TRUE(keycode::paste(f.state.desktop, **backend, "dictated", {}));
    EXPECT_EQ(f.field->value, "dictated");
    EXPECT_EQ(f.fake->pasteboard().items(), r.after);
  }
}

TEST_F(KeycodeTest, TheChordHoldsThenTheDelayPasses) {
  ASSERT_TRUE(paste("hi"));
  // The fake application takes the text during the click, while Command is still down. Command
  // stays down for 100 ms more, and the 40 ms delay before the restore starts only after its
  // release.
  EXPECT_EQ(fake->events(), (std::vector<std::string>{"down Command", "click 9", "paste hi", "wait 100", "up Command",
                                                      "wait 40"}));
}

TEST_F(KeycodeTest, WithoutRestoreThereIsNoDelayAndTheTextStays) {
  // The 40 is still passed as the delay, but it only matters ahead of a restore, which the false
  // turns off.
  ASSERT_TRUE(paste("- milk\n- eggs", {std::nullopt, 40, false}));
  const auto events = fake->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "wait 40"), 0);
  const auto items = fake->pasteboard().items();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(items[0].flavours.size(), 2u);
  EXPECT_EQ(items[0].flavours[1].first, platform::kHtmlType);
  EXPECT_EQ(items[0].flavours[1].second,
            "<meta charset=\"utf-8\"><div style=\"font: inherit;\"><ul><li>milk</li><li>eggs</li></ul></div>");
}

TEST_F(KeycodeTest, AFailedKeyLeavesTheTextAndReleasesCommand) {
  fake->pasteboard().foreign_write({text_item("old")});
  // The error hits the click after Command has gone down, so the paste has to release Command on
  // its failure path too; otherwise the modifier would stay pressed for whatever the user types
  // next.
  fake->click_error = "XTest refused the key";
  auto result = paste("dictated", {"Notes", 40, true});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "the paste was never confirmed by Notes: XTest refused the key");
  EXPECT_EQ(fake->pasteboard().read_text(), "dictated");
  EXPECT_EQ(keys().back(), "up Command");
}

TEST_F(KeycodeTest, APasteTheWindowNeverTakesFailsAndLeavesTheText) {
  fake->pasteboard().foreign_write({text_item("the user's password")});
  fake->ignores_paste = true;
  auto result = paste("dictated");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "the paste was never confirmed by the focused app: it did not take the text from the clipboard");
  // With the text still on the clipboard the user can paste by hand; restoring the old contents
  // here would lose the dictation.
  EXPECT_EQ(fake->pasteboard().read_text(), "dictated");
  const auto events = fake->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "wait 40"), 0);
}

TEST_F(KeycodeTest, OurOwnWindowTakesThePasteOnlyAfterwardsSoTheTextStays) {
  // The scratchpad handles the chord on the main thread once the paste has returned.
  auto& own = fake->add_app(static_cast<std::int32_t>(::getpid()), "vorbellix", "Vorbellix");
  fake->add_field(own, "");
  // The previous test sets this too and fails; here the front application has this process's own
  // pid, so the paste succeeds. "old" is not put back, because the window would then read that
  // when it handles the chord.
  fake->ignores_paste = true;
  fake->pasteboard().foreign_write({text_item("old")});
  ASSERT_TRUE(paste("dictated"));
  EXPECT_EQ(fake->pasteboard().read_text(), "dictated");
}

TEST(PasteChord, WaitsForTheUsersModifiersToBeReleased) {
  struct Row {
    const char* name;
    std::set<std::string> held;
    int released_after_polls;  // -1: never
    bool terminal;
    std::optional<std::string> error;
    // Counts the 20 ms waits: 50 of them make the 1000 ms after which the paste gives up.
    std::size_t polls;
  };
  const Row rows[] = {
      {"nothing held: no wait", {}, -1, false, std::nullopt, 0},
      {"Alt let go of after three polls", {"Alt"}, 3, false, std::nullopt, 3},
      {"Alt and Super held throughout: no chord, the keys named", {"Alt", "Super"}, -1, false,
       "the paste was never confirmed by the focused app: Alt+Super was still held down", 50},
      {"Ctrl held is the chord's own", {"Ctrl"}, -1, false, std::nullopt, 0},
      {"Shift held is a terminal chord's own", {"Shift"}, -1, true, std::nullopt, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DesktopFixture f;
    // A terminal's chord includes Shift, so this front application is what makes a held Shift part
    // of the chord instead of a reason to wait.
    if (r.terminal) f.fake->add_field(f.fake->add_app(7, "com.apple.terminal", "Terminal"), "");
    f.fake->user_held = r.held;
    platform::Desktop desktop = f.fake->desktop();
    auto fake = f.fake;
    // Shared, because the sleep callback is copied along with the desktop and the copies must
    // advance one count. In the second row the third 20 ms wait brings it to 3 and clears the held
    // keys; -1 is never reached, as the count only goes up from 0.
    auto polls = std::make_shared<int>(0);
    desktop.sleep = [fake, polls, after = r.released_after_polls](std::chrono::milliseconds ms) {
      fake->note("wait " + std::to_string(ms.count()));
      if (ms.count() == 20 && ++*polls == after) fake->user_held.clear();
    };
    f.state.desktop = desktop;
    auto backend = open_input_backend(f.state);
    ASSERT_TRUE(backend);
    auto result = keycode::paste(f.state.desktop, **backend, "dictated", {});
    const auto events = f.fake->events();
    EXPECT_EQ(static_cast<std::size_t>(std::count(events.begin(), events.end(), "wait 20")), r.polls);
    if (r.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), *r.error);
      // With Alt and Super down the chord could mean another shortcut, so not even Command is
      // pressed.
      EXPECT_TRUE(f.keys().empty());
      EXPECT_EQ(f.fake->pasteboard().read_text(), "dictated");
    } else {
      ASSERT_TRUE(result) << result.error().message();
      // Read through the front application, since in the terminal row that is the added terminal
      // and not the window of f.field.
      EXPECT_EQ(f.fake->front_app()->focused->value, "dictated");
    }
  }
}

TEST_F(KeycodeTest, TheChordUsesTheKeyThatTypesVInTheLayout) {
  struct Row {
    const char* name;
    bool dvorak;
    std::optional<platform::LayoutError> error;
    std::string click;
    std::optional<std::string> warning;
  };
  const Row rows[] = {
      {"qwerty", false, std::nullopt, "click 9", std::nullopt},
      {"dvorak puts v on the full-stop key", true, std::nullopt, "click 47", std::nullopt},
      {"no layout falls back to the ANSI key", false, platform::LayoutError::NoLayout, "click 9",
       "falling back to the ANSI V keycode: the system reported no current keyboard layout"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DesktopFixture f;
    if (r.dvorak) f.fake->use_dvorak_layout();
    f.fake->layout_error = r.error;
    core::log::Capture log;
    auto backend = open_input_backend(f.state);
    ASSERT_TRUE(keycode::paste(f.state.desktop, **backend, "v", {}));
    const auto keys = f.keys();
    // Index 0 is the press of Command, so the clicked key comes second.
    EXPECT_EQ(keys[1], r.click);
    EXPECT_EQ(f.field->value, "v");
    if (r.warning) {
      EXPECT_TRUE(log.contains(core::log::Level::Warn, *r.warning));
    }
  }
}

TEST_F(KeycodeTest, TheLayoutLookupRefusesOffTheMainThread) {
  std::optional<std::expected<std::uint16_t, std::string>> got;
  // Joined before got is read, so there is no race. The outer optional shows that the thread ran,
  // the inner expected holds its answer.
  std::thread([&] { got = keycode::v_keycode(*state.desktop.layout, u'v'); }).join();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error(), "the keyboard layout was read off the main thread");
  // Back on the main thread, with 128 keys that type nothing: the lookup now gets past the thread
  // check and fails because no key gives v.
  fake->layout.assign(128, {});
  EXPECT_EQ(keycode::v_keycode(*state.desktop.layout, u'v').error(),
            "could not map Ctrl+V in the current keyboard layout");
}

TEST_F(KeycodeTest, TerminalsTakeShiftWithThePasteChord) {
  auto& term = fake->add_app(7, "com.apple.terminal", "Terminal");
  fake->add_field(term, "");
  ASSERT_TRUE(paste("ls"));
  // Shift nests inside Command: pressed after it and released before it. keys() leaves out the
  // waits.
  EXPECT_EQ(keys(), (std::vector<std::string>{"down Command", "down Shift", "click 9", "paste ls", "up Shift",
                                              "up Command"}));
}

TEST(CopySelection, ReadsTheCopyAndPutsEveryEarlierItemBack) {
  const std::vector<PasteboardItem> picture_and_text = {
      {{{"image/png", std::string("\x89PNG", 4)}, {"text/uri-list", "file:///a.png"}}}, text_item("earlier")};
  struct Row {
    const char* name;
    std::vector<PasteboardItem> before;
    bool ignores_copy;
    bool dvorak;
    std::optional<platform::LayoutError> layout_error;
    std::optional<std::string> want;
    std::string click;
    std::size_t polls;  // the 10 ms waits
  } rows[] = {
      {"every item and flavour comes back after the copy", picture_and_text, false, false, std::nullopt,
       "picked words", "click 8", 0},
      {"an empty pasteboard is emptied again", {}, false, false, std::nullopt, "picked words", "click 8", 0},
      {"an application that ignores the chord: nothing after 400 ms", {text_item("earlier")}, true, false,
       std::nullopt, std::nullopt, "click 8", 40},
      {"dvorak types c on another key", {}, false, true, std::nullopt, "picked words", "click 34", 0},
      {"no layout falls back to the ANSI C key", {}, false, false, platform::LayoutError::NoLayout, "picked words",
       "click 8", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DesktopFixture f;
    f.field->value = "some picked words here";
    // Start and length: "picked words" begins at offset 5 and is 12 characters long.
    f.field->select(5, 12);
    f.fake->ignores_copy = r.ignores_copy;
    f.fake->layout_error = r.layout_error;
    if (r.dvorak) f.fake->use_dvorak_layout();
    f.fake->pasteboard().foreign_write(r.before);
    auto backend = open_input_backend(f.state);
    ASSERT_TRUE(backend);
    EXPECT_EQ(keycode::copy_selection(f.state.desktop, **backend), r.want);
    // Holds for the ignored chord as well: giving up after 40 waits of 10 ms must leave the
    // earlier items in place.
    EXPECT_EQ(f.fake->pasteboard().items(), r.before);
    const auto events = f.fake->events();
    EXPECT_EQ(f.keys()[0], "down Command");
    EXPECT_EQ(f.keys()[1], r.click);
    EXPECT_EQ(static_cast<std::size_t>(std::count(events.begin(), events.end(), "wait 10")), r.polls);
    EXPECT_EQ(f.field->value, "some picked words here");
  }
}

TEST(CopySelection, APoisonedBackendPressesNothing) {
  DesktopFixture f;
  auto backend = open_input_backend(f.state);
  ASSERT_TRUE(backend);
  try {
    // The guard must be alive at the throw: its destruction during unwinding is what poisons the
    // lock.
    auto g = (*backend)->events.lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  // The caller gets the same empty answer as for an application that ignores the chord, not an
  // exception.
  EXPECT_EQ(keycode::copy_selection(f.state.desktop, **backend), std::nullopt);
  EXPECT_TRUE(f.keys().empty());
}

}  // namespace
}  // namespace vorbellix::inject
