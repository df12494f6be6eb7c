// The recovery kit printed from the main window of a headless shell into the file the save dialog
// names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/shell_fixture.hpp"
#include "core/paths.hpp"
#include "fakes/temp_home.hpp"
#include "platform/file_dialogs.hpp"
#include "sync/engine/commands.hpp"

namespace vorbellix::app {
namespace {

namespace fs = std::filesystem;
namespace kit = sync::commands;

// The result keeps the inner text and ends in one added extension. For "kit.pdf.pdf" one ending is
// taken off and one put back, so the name comes out unchanged.
TEST(SyncRecoveryKitName, UnsafeCharactersVanishAndOneExtensionIsKept) {
  // The match on the extension is case-sensitive, so "kit.PDF" gains a second ending. A name left
  // blank after trimming, as with "   .pdf", falls back to the app's name. The last row ends in
  // DEL and the two UTF-8 bytes of the control character U+0085.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b:c\\d", "abcd.pdf"},
      {"  kit for Ada  ", "kit for Ada.pdf"},
      {"", "Vorbellix.pdf"},
      {"   .pdf", "Vorbellix.pdf"},
      {"kit.PDF", "kit.PDF.pdf"},
      {"kit.pdf.pdf", "kit.pdf.pdf"},
      {"tab\there\x7f\xc2\x85", "tabhere.pdf"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(kit::recovery_pdf_name(in), out) << in;
}

// Members are built in this order, so the temporary home is in place before target asks for the
// profile's data directory.
struct SyncRecoveryKit : ::testing::Test {
  vorbellix::testing::TempHome home;
  std::shared_ptr<platform::headless::HeadlessShell> shell = vorbellix::testing::headless_shell();
  platform::headless::ScriptedFileDialogs dialogs;
  fs::path target = core::paths::profile_data_dir() / "kit.pdf";
  void SetUp() override {
    // An output stream does not create missing directories, so the folder must exist before a test
    // writes the older file.
    fs::create_directories(target.parent_path());
    shell->run({});
  }
};

TEST_F(SyncRecoveryKit, TheMainWindowIsPrintedIntoTheChosenFile) {
  {
    // The inner block closes the stream before printing. This text is no PDF, so the whole-file
    // check below passes only if the print replaced it.
    std::ofstream old(target);
    old << "an older file";
  }
  dialogs.answer_save(target);
  const auto written = kit::sync_print_recovery(*shell, dialogs, "main", "Recovery: Ada");
  // Success has two layers: the call did not fail, and the value inside says a file was written.
  ASSERT_TRUE(written);
  EXPECT_TRUE(*written);
  EXPECT_TRUE(kit::is_whole_pdf(target));
  ASSERT_EQ(dialogs.save_requests.size(), 1u);
  EXPECT_EQ(dialogs.save_requests[0].default_name, "Recovery Ada.pdf");
  ASSERT_EQ(dialogs.save_requests[0].filters.size(), 1u);
  EXPECT_EQ(dialogs.save_requests[0].filters[0].name, "PDF");
  const auto calls = shell->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "print_to_pdf main 48"), calls.end());
}

TEST_F(SyncRecoveryKit, ACancelledDialogAnswersFalseAndAFailedPrintIsLocal) {
  dialogs.answer_save(std::nullopt);
  // Equal to false only when the call succeeded and its value is false, so a cancelled dialog is
  // not reported as an error.
  EXPECT_EQ(kit::sync_print_recovery(*shell, dialogs, "main", "kit"), false);
  dialogs.answer_save(target);
  EXPECT_EQ(kit::sync_print_recovery(*shell, dialogs, "no-such-window", "kit").error(), kit::SyncCommandError::Local);
}

TEST(SyncRecoveryKitFile, OnlyAWholePdfCounts) {
  vorbellix::testing::TempHome home;
  const fs::path p = core::paths::profile_data_dir() / "part.pdf";
  fs::create_directories(p.parent_path());
  // Both ends are needed: the second row has the header but no end marker, and the last has the
  // marker without the header at the start.
  const std::pair<std::string, bool> cases[] = {
      {"", false}, {"%PDF-1.4\n1 0 obj", false}, {"%PDF-1.4\n%%EOF\n", true}, {"not a pdf %%EOF", false}};
  for (const auto& [content, whole] : cases) {
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the check reads it.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    EXPECT_EQ(kit::is_whole_pdf(p), whole) << content;
  }
}

}  // namespace
}  // namespace vorbellix::app
