// The undo shortcut for the last AI edit: back and forth over three presses, the text found
// selected or before the caret, the clipboard (and a word about it) when it is gone, and the wait
// for the front window while the shortcut still holds the keyboard.
#include "selection/undo.hpp"

#include "fixture.hpp"

namespace vorbellix::selection::testing {
namespace {

using Strings = std::vector<std::string>;

class Undo : public SelectionFixture {};

TEST_F(Undo, ThreePressesGoBackForthAndBack) {
  **last_ai_edit_.lock() = inject::LastAiEdit{"um the meeting is at noon", "The meeting is at noon.", true};
  set_last_inserted("The meeting is at noon. ");
  field_text("Note: The meeting is at noon. ", 30, 0);
  // The second press puts the edit back as it stood, capital and full stop with it.
  const Strings want = {"Note: um the meeting is at noon ", "Note: The meeting is at noon. ",
                        "Note: um the meeting is at noon "};
  for (std::size_t press = 0; press < want.size(); ++press) {
    undo_last_ai_edit(svc());
    EXPECT_EQ(field_->value, want[press]) << "press " << press + 1;
    EXPECT_EQ(last_ai_edit()->applied, press % 2 == 1) << "press " << press + 1;
  }
  EXPECT_EQ(last_inserted(), "um the meeting is at noon ");
  EXPECT_TRUE(events().empty());
}

// A transform of the whole selection changed only its capital and its closing mark: the presses
// swap the two texts whole, with nothing inserted by the program to look for.
TEST_F(Undo, ATransformThatOnlyChangedTheCaseAndTheMarkIsRedoneAsItStood) {
  **last_ai_edit_.lock() = inject::LastAiEdit{"see you at noon", "See you at noon!", true};
  field_text("See you at noon!", 16, 0);
  const Strings want = {"see you at noon", "See you at noon!", "see you at noon"};
  for (std::size_t press = 0; press < want.size(); ++press) {
    undo_last_ai_edit(svc());
    EXPECT_EQ(field_->value, want[press]) << "press " << press + 1;
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(Undo, TheEditedTextSelectedByTheUserIsReplacedDirectly) {
  **last_ai_edit_.lock() = inject::LastAiEdit{"teh plan", "The plan.", true};
  field_text("The plan. And more", 0, 9);
  undo_last_ai_edit(svc());
  EXPECT_EQ(field_->value, "teh plan And more");
}

TEST_F(Undo, TextNoLongerThereGoesToTheClipboardSaysSoAndTheNextPressTurnsBack) {
  **last_ai_edit_.lock() = inject::LastAiEdit{"teh plan", "The plan.", true};
  set_last_inserted("The plan. ");
  field_text("The plan. and I typed more", 26, 0);
  undo_last_ai_edit(svc());
  EXPECT_EQ(field_->value, "The plan. and I typed more");
  EXPECT_EQ(clipboard(), "teh plan");
  EXPECT_EQ(events(), (Strings{"error undo: Copied to clipboard — this app would not let us replace the selection"}));
  EXPECT_EQ(last_ai_edit()->applied, false);
  EXPECT_EQ(last_inserted(), "The plan. ");
}

TEST_F(Undo, NothingRecordedSendsTheUndoError) {
  undo_last_ai_edit(svc());
  EXPECT_EQ(events(), (Strings{"error undo: There is no AI edit to undo"}));
}

TEST_F(Undo, ALastInsertedTextThatDiffersInAWordIsIgnored) {
  **last_ai_edit_.lock() = inject::LastAiEdit{"old words", "New words.", true};
  set_last_inserted("Other words. ");
  field_text("x New words.", 12, 0);
  undo_last_ai_edit(svc());
  EXPECT_EQ(field_->value, "x old words");
  EXPECT_EQ(last_inserted(), "old words");
}

// While the shortcut's key is down the front application shows no active window; the undo waits
// for it instead of finding no field.
TEST_F(Undo, WaitsForTheFrontWindowToComeBackBeforeLookingForTheText) {
  **last_ai_edit_.lock() = inject::LastAiEdit{"teh plan", "The plan.", true};
  field_text("The plan.", 9, 0);
  const auto window = app_.window;
  app_.window = nullptr;
  int pauses = 0;
  Services c = svc();
  c.sleep = [&](std::chrono::milliseconds) {
    if (++pauses == 3) app_.window = window;
  };
  undo_last_ai_edit(c);
  EXPECT_EQ(pauses, 3);
  EXPECT_EQ(field_->value, "teh plan");
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace vorbellix::selection::testing
