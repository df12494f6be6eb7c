/*
 * Checks how a folder of exported transcripts is read and how the import command uses it. The
 * first test writes a folder and inspects what read_export_folder returns; the second drives
 * import_meetings_command with scripted dialog answers and counts the stored rows with count(). An
 * answer has to be queued with answer_open before the command runs, and a run without one stands
 * for a cancelled dialog. Rows stay stored through the second test, so its later counts filter on
 * import_source or on row contents.
 */
#include "meeting/exchange/export_folder.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "db/query.hpp"
#include "meeting/fixture.hpp"
#include "meeting/session/state.hpp"

namespace vorbellix::meeting::exchange {
namespace {

namespace fs = std::filesystem;
using importer::ImportedLine;

class ExportFolderImport : public testing::MeetingsFixture {
 protected:
  void SetUp() override {
    MeetingsFixture::SetUp();
    meetings_.clock = clock_;
    meetings_.db.clock = clock_;
  }
  fs::path dir(const std::string& name) { return data().parent_path() / name; }
  fs::path put(const fs::path& path, const std::string& text) { return vorbellix::testing::write_text(path, text); }
  // Gives -1 when the query fails or returns no row, so a broken query cannot pass for a count of
  // zero.
  std::int64_t count(const std::string& sql) {
    auto v = db::query_one(conn(), sql, {}, [](const db::Row& r) { return r.get<std::int64_t>(0); });
    return v && *v ? **v : -1;
  }
  MeetingState meetings_;
  vorbellix::platform::headless::ScriptedFileDialogs dialogs_;
};

TEST_F(ExportFolderImport, FoldersPairTranscriptsWithSummaries) {
  const auto d = dir("otter");
  put(d / "Team_Sync.txt", "Alice  0:05\nGood morning.\nHow are you?\nBob  1:02:03\nFine.\n");
  put(d / "team_sync_summary.txt", "  We met.\n");
  put(d / "weekly-call_transcript.txt", "ignored: x\n");
  put(d / "weekly-call.srt", "1\n00:00:02,000 --> 00:00:03,000\nAna: hi\n");
  put(d / "notes_summary.txt", "only a summary");
  put(d / "a.TXT", "call back at 10:30\nsure\n");
  // The explicit length keeps the trailing zero byte, at which a plain C string would end. The
  // file has to be skipped without failing the folder.
  put(d / "bad.txt", std::string("\xFF\xFE\x41\x00", 4));
  put(d / "picture.png", "x");
  fs::create_directories(d / "sub.txt");
  auto read = read_export_folder(d);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0].title, "a");
  // The header pattern takes any text before a clock time as the speaker: 10:30 is 630 seconds, so
  // 630'000 ms. The upper-case extension is accepted too.
  EXPECT_EQ((*read)[0].lines, (std::vector<ImportedLine>{{"call back at", 630'000, "sure"}}));
  EXPECT_EQ((*read)[1].title, "team sync");
  EXPECT_EQ((*read)[1].summary, "  We met.\n");
  EXPECT_EQ((*read)[1].notes, "");
  // Both lines under one header share its speaker and time. With three fields the time is hours,
  // minutes and seconds: 1:02:03 is 3600 + 120 + 3 = 3723 seconds.
  EXPECT_EQ((*read)[1].lines, (std::vector<ImportedLine>{{"Alice", 5000, "Good morning."}, {"Alice", 5000, "How are you?"}, {"Bob", 3'723'000, "Fine."}}));
  EXPECT_GT((*read)[1].started_at, 0);
  EXPECT_EQ((*read)[2].title, "weekly call");
  // The .srt supplies the lines although a _transcript.txt of the same title is there.
  EXPECT_EQ((*read)[2].lines, (std::vector<ImportedLine>{{"Ana", 2000, "hi"}}));
  EXPECT_FALSE(read_export_folder(dir("missing")));
}

TEST_F(ExportFolderImport, CommandAnswersEveryDialogOutcome) {
  using core::json::Json;
  EXPECT_EQ(import_meetings_command(meetings_, &dialogs_, Json{{"from", "Granola"}}).error(), "cannot import from Granola");
  EXPECT_EQ(import_meetings_command(meetings_, nullptr, Json{{"from", "otter"}}).error(), "the file dialog went away");
  // Cancelled: null, nothing stored.
  EXPECT_EQ(import_meetings_command(meetings_, &dialogs_, Json{{"from", "granola"}})->text, "null");
  // One request in total: the refused source name, with its capital G, opened no dialog.
  ASSERT_EQ(dialogs_.open_requests.size(), 1u);
  EXPECT_EQ(dialogs_.open_requests[0].filters.at(0).name, "CSV");
  EXPECT_FALSE(dialogs_.open_requests[0].folder);
  // A Granola file of three meetings, then one whose rows give none, then a bad header.
  const auto csv = put(dir("g") / "export.csv", "document_title,notes,summary,transcript\nOne,n,s,\nTwo,,,\"Ana: x\"\nThree,,,\n");
  dialogs_.answer_open({csv});
  EXPECT_EQ(import_meetings_command(meetings_, &dialogs_, Json{{"from", "granola"}})->text, "3");
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE import_source = 'granola'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE summary = 's' AND notes = 'n'"), 1);
  // Rows whose cells are empty or blank are no meetings, and a file of only such rows succeeds
  // with 0.
  dialogs_.answer_open({put(dir("g") / "none.csv", "document_title,transcript\n,\n , \n")});
  EXPECT_EQ(import_meetings_command(meetings_, &dialogs_, Json{{"from", "granola"}})->text, "0");
  dialogs_.answer_open({put(dir("g") / "names.csv", "name\nx\n")});
  EXPECT_EQ(import_meetings_command(meetings_, &dialogs_, Json{{"from", "granola"}}).error(),
            "not a Granola export: no document_title column");
  dialogs_.answer_open({put(dir("g") / "blank.csv", "\n\n")});
  EXPECT_EQ(import_meetings_command(meetings_, &dialogs_, Json{{"from", "granola"}}).error(), "the file is empty");
  // An export folder, chosen as a folder.
  put(dir("o") / "x.srt", "1\n00:00:01,000 --> 00:00:02,000\nhello\n");
  dialogs_.answer_open({dir("o")});
  EXPECT_EQ(import_meetings_command(meetings_, &dialogs_, Json{{"from", "otter"}})->text, "1");
  EXPECT_TRUE(dialogs_.open_requests.back().folder);
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE import_source = 'otter'"), 1);
  // The cue has no "Name:" in front of its text, so the speaker falls back to Them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM segments WHERE source = 'imported' AND speaker = 'Them'"), 1);
}

}  // namespace
}  // namespace vorbellix::meeting::exchange
