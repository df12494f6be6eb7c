/*
 * Checks how a meeting or a whole project becomes Markdown text or a saved file, including what
 * happens when the write fails. The ExportCommands fixture seeds one meeting with one spoken line
 * and hands the database, a fixed zone, the user's name and a scripted dialog to the commands, so
 * dates and answers are repeatable. The ExportFiles tests leave the dialog out and call the write
 * functions on real temporary folders, since links, FIFOs, permission bits and size limits need a
 * file system to show. They compare the answer, the contents and the folder's full listing.
 */
#include "meeting/exchange/commands.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>

#include "core/json.hpp"
#include "core/time_zone.hpp"
#include "account/runtime.hpp"
#include "meeting/ask/projects.hpp"
#include "meeting/fixture.hpp"
#include "meeting/store/queries.hpp"

namespace vorbellix::meeting::exchange {
namespace {

using core::json::Json;
using testing::kA;

class ExportCommands : public testing::MeetingsFixture {
 protected:
  void SetUp() override {
    MeetingsFixture::SetUp();
    // The running profile's name stands for the user's own lines.
    vorbellix::testing::write_text(home_.app_dir() / "profiles.json",
                                   R"({"version":1,"active":"local","profiles":[{"id":"local","state":"signedOut",)"
                                   R"("addedAt":"2025-01-01T00:00:00Z","name":"Dana"}]})");
    // 600'000 ms is the "10 min" expected in the Markdown header.
    add({.id = kA, .started_at = testing::kNowMs, .ended_at = testing::kNowMs + 600'000});
    // The slash and the colon are there for the offered file name, which cannot keep them, while
    // the Markdown heading does.
    auto ok = db::execute(conn(), "UPDATE meetings SET title = 'Plan 2026/27: kickoff' WHERE id = ?1", {kA});
    ASSERT_TRUE(ok) << ok.error().message();
    ok = db::execute(conn(),
                     "INSERT INTO segments (meeting_id, source, speaker, start_ms, end_ms, text) VALUES "
                     "(?1, 'mic', 'You', 0, 2000, 'Hello.')",
                     {kA});
    ASSERT_TRUE(ok) << ok.error().message();
  }
  // Only the format varies between the save tests. The other values match the flags
  // everything_markdown() uses, so a fallback file can be compared with it.
  Json save_args(const char* format) const {
    return Json{{"id", kA}, {"format", format}, {"content", "everything"}, {"timestamps", true}, {"speakers", true},
                {"untitled", "Untitled"}};
  }
  // The answer is a JSON string, so parsing removes its quotes and escapes. A failed answer is
  // recorded as a test failure and gives an empty string, which keeps the caller from reading a
  // missing value.
  std::string text_of(const vorbellix::platform::PageAnswer& answer) {
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    if (!answer) return {};
    return core::json::parse(answer->text)->get<std::string>();
  }
  // Builds the expected fallback from the same loading and rendering steps, so the save tests
  // check which text was written and not its wording.
  std::string everything_markdown() {
    auto detail = load_export_meeting(meetings_db(), kA, own_name());
    EXPECT_TRUE(detail);
    return render_markdown(meeting_document(*detail, "Untitled", ExportContent::Everything, true, true, zone_));
  }

  // ASSERT_TRUE leaves only this helper: after a failed statement the test is marked as failed,
  // but its body runs on.
  void exec_sql(std::string_view sql, db::Args args = {}) {
    auto ok = db::execute(conn(), sql, args);
    ASSERT_TRUE(ok) << ok.error().message() << " in " << sql;
  }

  // The user's own lines go under the name profiles.json gives the running profile.
  std::optional<std::string> own_name() const { return commands::profile_display_name(*runtime_); }

  // Built with the fixture object, before SetUp writes profiles.json. own_name() must therefore be
  // called after SetUp to find "Dana".
  std::shared_ptr<account::Runtime> runtime_ =
      std::make_shared<account::Runtime>(account::profiles::resolve_running_profile());
  // Answers a save with the path given to answer_save(); with none waiting, the save counts as
  // cancelled. save_requests keeps what each dialog was asked to show.
  vorbellix::platform::headless::ScriptedFileDialogs dialogs_;
  // The zone the meetings' dates are written in.
  const core::FixedOffsetZone zone_{std::chrono::hours{0}};
};

TEST_F(ExportCommands, MarkdownCommandsAnswerText) {
  const std::string md = text_of(meeting_markdown_command(meetings_db(), zone_, own_name(), Json{{"id", kA}, {"untitled", "U"}}));
  EXPECT_TRUE(md.starts_with("# Plan 2026/27: kickoff\n\n## Meeting Info\n\n- Date: 2025-03-15 12:00\n- Length: 10 min\n"))
      << md;
  EXPECT_TRUE(md.ends_with("\n## Transcript\n\n[00:00] Dana: Hello.\n")) << md;
  // With both flags off the same line loses its "[00:00] " and its "Dana: ". The name is still
  // passed in, so the flag alone hides it.
  const std::string bare = text_of(meeting_export_markdown_command(
      meetings_db(), zone_, own_name(), Json{{"id", kA}, {"content", "transcript"}, {"timestamps", false}, {"speakers", false}, {"untitled", "U"}}));
  EXPECT_TRUE(bare.ends_with("\n## Transcript\n\nHello.\n")) << bare;

  const auto missing = meeting_markdown_command(meetings_db(), zone_, own_name(), Json{{"id", "gone"}, {"untitled", "U"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "meeting gone does not exist");
  // "all" is not a content kind, unlike "transcript" and "everything". The error has to name both
  // the argument and the command.
  const auto bad = meeting_export_markdown_command(
      meetings_db(), zone_, own_name(), Json{{"id", kA}, {"content", "all"}, {"timestamps", true}, {"speakers", true}, {"untitled", "U"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid args `content` for command `meeting_export_markdown`")) << bad.error();
}

TEST_F(ExportCommands, SaveOffersTheNameAndWritesWhereTheDialogSays) {
  // The chosen name differs from the one offered, which shows that the file goes where the dialog
  // says.
  const auto target = home_.root() / "out" / "report.docx";
  std::filesystem::create_directories(target.parent_path());
  dialogs_.answer_save(target);
  EXPECT_EQ(text_of(save_meeting_export_command(meetings_db(), zone_, own_name(), &dialogs_, save_args("docx"))), target.string());
  ASSERT_EQ(dialogs_.save_requests.size(), 1u);
  // The slash and the colon each become a hyphen, the space stays, and the extension follows the
  // requested format.
  EXPECT_EQ(dialogs_.save_requests[0].default_name, "Plan 2026-27- kickoff.docx");
  // The dialog's window says what it saves: a title bar, a task switcher and a screen reader show it.
  EXPECT_EQ(dialogs_.save_requests[0].title, "Export meeting");
  ASSERT_EQ(dialogs_.save_requests[0].filters.size(), 1u);
  EXPECT_EQ(dialogs_.save_requests[0].filters[0].name, "DOCX");
  EXPECT_EQ(dialogs_.save_requests[0].filters[0].extensions, std::vector<std::string>{"docx"});
  auto detail = load_export_meeting(meetings_db(), kA, own_name());
  ASSERT_TRUE(detail);
  // Compared byte for byte with a second rendering, so the DOCX may hold nothing that changes from
  // one call to the next, such as the current time.
  EXPECT_EQ(vorbellix::testing::read_text(target),
            render_export(*detail, "Untitled", ExportFormat::Docx, ExportContent::Everything, true, true, zone_));

  // Cancelling answers null and writes nothing; no dialog at all is the closed channel.
  const auto cancelled = save_meeting_export_command(meetings_db(), zone_, own_name(), &dialogs_, save_args("srt"));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->text, "null");
  EXPECT_EQ(dialogs_.save_requests.back().default_name, "Plan 2026-27- kickoff.srt");
  const auto no_dialog = save_meeting_export_command(meetings_db(), zone_, own_name(), nullptr, save_args("md"));
  ASSERT_FALSE(no_dialog);
  EXPECT_EQ(no_dialog.error(), "the file dialog went away");
}

TEST_F(ExportCommands, AFailedWriteFallsBackToMarkdownOnlyWhereNothingStands) {
  const auto dir = home_.root() / "out";
  std::filesystem::create_directories(dir);
  // A folder in the chosen file's place makes the write fail.
  std::filesystem::create_directories(dir / "busy.docx");
  dialogs_.answer_save(dir / "busy.docx");
  // The answer names the file really written: the chosen path with its extension changed to md.
  EXPECT_EQ(text_of(save_meeting_export_command(meetings_db(), zone_, own_name(), &dialogs_, save_args("docx"))), (dir / "busy.md").string());
  EXPECT_EQ(vorbellix::testing::read_text(dir / "busy.md"), everything_markdown());

  // The Markdown file of the same name is left as it is; both errors are answered.
  vorbellix::testing::write_text(dir / "busy.md", "mine");
  dialogs_.answer_save(dir / "busy.docx");
  const auto both = save_meeting_export_command(meetings_db(), zone_, own_name(), &dialogs_, save_args("docx"));
  ASSERT_FALSE(both);
  // Both reasons are joined in the order of the attempts, first the DOCX and then the Markdown.
  // The fallback may only create a file, since the user never agreed to replace this one.
  EXPECT_EQ(both.error(), "Is a directory; File exists");
  EXPECT_EQ(vorbellix::testing::read_text(dir / "busy.md"), "mine");

  // A Markdown export has no second attempt.
  std::filesystem::create_directories(dir / "dir.md");
  dialogs_.answer_save(dir / "dir.md");
  const auto md = save_meeting_export_command(meetings_db(), zone_, own_name(), &dialogs_, save_args("md"));
  // The fallback path would be the chosen path itself, so a single error is answered.
  ASSERT_FALSE(md);
  EXPECT_EQ(md.error(), "Is a directory");
}

TEST_F(ExportCommands, AReadOnlyFolderFailsBothWrites) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const auto dir = home_.root() / "locked";
  std::filesystem::create_directories(dir);
  // Without the write bit no entry can be created in the folder, which stops the chosen file and
  // the Markdown beside it alike.
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  dialogs_.answer_save(dir / "r.txt");
  const auto txt = save_meeting_export_command(meetings_db(), zone_, own_name(), &dialogs_, save_args("txt"));
  dialogs_.answer_save(dir / "r.md");
  const auto md = save_meeting_export_command(meetings_db(), zone_, own_name(), &dialogs_, save_args("md"));
  ::chmod(dir.c_str(), 0755);
  // The results are checked only after the folder is writable again, because a failing ASSERT
  // returns at once and would leave it locked.
  ASSERT_FALSE(txt);
  EXPECT_EQ(txt.error(), "Permission denied; Permission denied");
  ASSERT_FALSE(md);
  EXPECT_EQ(md.error(), "Permission denied");
}

TEST_F(ExportCommands, ProjectMarkdown) {
  using testing::kB;
  using testing::kC;
  // The spaces and the slash in the name separate three uses of it below: the raw name, the
  // trimmed heading and the file name.
  exec_sql("INSERT INTO projects (id, name, description, created_at, updated_at) VALUES ('p1', ' R&D/Q3 ', ' Rockets ', 0, 0)");
  exec_sql("INSERT INTO projects (id, name, description, created_at, updated_at) VALUES ('p2', 'Empty', '', 0, 0)");
  // kB is a day later and kC a day earlier than kA, so newest first means kB, kA, kC and not the
  // order of insertion.
  add({.id = kB, .started_at = testing::kNowMs + testing::kDayMs});
  add({.id = kC, .started_at = testing::kNowMs - testing::kDayMs});
  // Blank titles force the "Untitled" fallback on all three; kC then gets a title of its own in
  // the next statement.
  exec_sql("UPDATE meetings SET project_id = 'p1', title = '' WHERE id IN (?1, ?2, ?3)", {kA, kB, kC});
  exec_sql("UPDATE meetings SET title = 'Older' WHERE id = ?1", {kC});
  exec_sql("INSERT INTO todos (meeting_id, title, owner, done, sort) VALUES (?1, 'Send the deck', 'Ana', 0, 0)", {kB});
  exec_sql("INSERT INTO todos (meeting_id, title, done, sort) VALUES (?1, 'Done already', 1, 1)", {kB});
  exec_sql("INSERT INTO project_events (project_id, kind, key, title) VALUES ('p1', 'occurrence', 'ev1', 'Review')");
  calendar::CalendarEvent tied;
  // This matches the key of the occurrence tie. The event has no title, and the output shows
  // "Untitled" instead of the tie's stored "Review".
  tied.id = "ev1";
  tied.start_ms = testing::kNowMs + 2 * testing::kDayMs;
  calendar::CalendarEvent other = tied;
  other.id = "ev2";
  other.title = "Not ours";

  const auto made = render_project_markdown(meetings_db(), {tied, other}, "p1", "Untitled", zone_, own_name());
  ASSERT_TRUE(made) << made.error();
  // The name comes back as stored. The file name replaces the slash but keeps the spaces, while
  // the heading below is trimmed.
  EXPECT_EQ(made->first, " R&D/Q3 ");
  EXPECT_EQ(project_file_name(made->first), " R&D-Q3 .md");
  const std::string head =
      "# R&D/Q3\n\nRockets\n\n## Open action items\n\n- [ ] Ana: Send the deck \u2014 Untitled\n"
      "\n## Upcoming\n\n- Untitled \u2014 2025-03-17 12:00\n";
  EXPECT_TRUE(made->second.starts_with(head)) << made->second;
  // The meetings follow newest first, each after a rule.
  std::vector<std::size_t> at;
  // Two of the meetings are "Untitled", so the date is part of the search text to tell them apart.
  for (const char* title : {"\n---\n\n# Untitled\n\n## Meeting Info\n\n- Date: 2025-03-16 12:00\n",
                            "\n---\n\n# Untitled\n\n## Meeting Info\n\n- Date: 2025-03-15 12:00\n",
                            "\n---\n\n# Older\n"})
    at.push_back(made->second.find(title));
  // The first rule starts exactly where the head ends, so no other section may stand between them.
  EXPECT_EQ(at[0], head.size()) << made->second;
  EXPECT_LT(at[0], at[1]);
  EXPECT_LT(at[1], at[2]);
  // find() answers npos, the largest value, for a missing text, so the comparison before this one
  // would pass without the third meeting.
  EXPECT_NE(at[2], std::string::npos);
  EXPECT_NE(made->second.find("[00:00] Dana: Hello.\n"), std::string::npos);

  const auto empty = render_project_markdown(meetings_db(), {}, "p2", "Untitled", zone_, own_name());
  ASSERT_TRUE(empty);
  // A project without a description, meetings or events gives its heading alone, with no empty
  // sections.
  EXPECT_EQ(empty->second, "# Empty\n");
  const auto gone = render_project_markdown(meetings_db(), {}, "nope", "Untitled", zone_, own_name());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "project nope does not exist");

  const auto target = home_.root() / "p.md";
  dialogs_.answer_save(target);
  // No calendar events are passed this time, so the saved text has no upcoming section and the
  // check below stops at the action items.
  const auto saved = save_project_markdown_command(meetings_db(), zone_, {}, own_name(), &dialogs_, Json{{"id", "p1"}, {"untitled", "Untitled"}});
  EXPECT_EQ(text_of(saved), target.string());
  EXPECT_EQ(dialogs_.save_requests.back().default_name, " R&D-Q3 .md");
  EXPECT_EQ(dialogs_.save_requests.back().filters[0].name, "Markdown");
  EXPECT_EQ(dialogs_.save_requests.back().title, "Save project as Markdown");
  EXPECT_TRUE(vorbellix::testing::read_text(target).starts_with("# R&D/Q3\n\nRockets\n\n## Open action items\n"));
  EXPECT_EQ(text_of(project_markdown_command(meetings_db(), zone_, {}, own_name(), Json{{"id", "p2"}, {"untitled", "U"}})), "# Empty\n");
  const auto cancelled = save_project_markdown_command(meetings_db(), zone_, {}, own_name(), &dialogs_, Json{{"id", "p2"}, {"untitled", "U"}});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->text, "null");
}

}  // namespace
}  // namespace vorbellix::meeting::exchange

namespace vorbellix::meeting::exchange {
namespace {

namespace fs = std::filesystem;

// A directory iterator gives entries in no fixed order, so the names are sorted to compare with a
// written list. Anything left behind, such as a temporary file, shows up as an extra name.
std::vector<std::string> export_dir_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// What a save does with the place the user chose, once the dialog has answered.
TEST(ExportFiles, TheChosenPlaceIsReplacedWholeOrLeftAlone) {
  const std::string unpacked = "the document cannot be packed: its sizes pass what a ZIP file without ZIP64 holds";
  // One scene per row, used in this order: place sets up the folder and returns the chosen path,
  // the write runs, then answer, after and names are checked. An unexpected value in rendered
  // stands for a document that could not be made.
  struct Row {
    const char* name;
    std::function<fs::path(const fs::path& dir)> place;  // the chosen path, with what stands there
    std::expected<std::string, std::string> rendered;
    ExportFormat format;
    std::function<std::string(const fs::path& dir)> answer;  // the written path, or the error text
    std::function<void(const fs::path& dir)> after;
    std::vector<std::string> names;  // what the folder holds afterwards: no temporary file is left
  };
  // The mode is set after writing, so the umask has no say in it. The contents "old" tell an
  // untouched file from a replaced one.
  const auto old_file = [](const char* name, mode_t mode) {
    return [=](const fs::path& dir) {
      vorbellix::testing::write_text(dir / name, "old");
      ::chmod((dir / name).c_str(), mode);
      return dir / name;
    };
  };
  const auto fifo = [](const char* name) {
    // A plain open of a FIFO for writing waits until someone opens it for reading. Nobody does
    // here, so such an open would hang the test.
    return [=](const fs::path& dir) {
      EXPECT_EQ(::mkfifo((dir / name).c_str(), 0600), 0);
      return dir / name;
    };
  };
  const auto path_of = [](const char* name) { return [=](const fs::path& dir) { return (dir / name).string(); }; };
  const auto holds = [](const char* name, const char* text) {
    return [=](const fs::path& dir) { EXPECT_EQ(vorbellix::testing::read_text(dir / name), text) << name; };
  };
  const Row rows[] = {
      {"a Word document that could not be made leaves the old file and falls back to Markdown", old_file("r.docx", 0644),
       std::unexpected(unpacked), ExportFormat::Docx, path_of("r.md"),
       [&](const fs::path& dir) {
         holds("r.docx", "old")(dir);
         holds("r.md", "# markdown\n")(dir);
       },
       {"r.docx", "r.md"}},
      {"with no room for the fall-back both errors are answered",
       [&](const fs::path& dir) {
         vorbellix::testing::write_text(dir / "s.md", "mine");
         return old_file("s.docx", 0644)(dir);
       },
       std::unexpected(unpacked), ExportFormat::Docx,
       [&](const fs::path&) { return unpacked + "; File exists"; },
       [&](const fs::path& dir) {
         holds("s.docx", "old")(dir);
         holds("s.md", "mine")(dir);
       },
       {"s.docx", "s.md"}},
      {"a FIFO in the chosen place is refused without waiting for a reader", fifo("f.md"), "new", ExportFormat::Md,
       [](const fs::path& dir) { return (dir / "f.md").string() + " is not a regular file; save under another name"; },
       [](const fs::path& dir) { EXPECT_TRUE(fs::is_fifo(dir / "f.md")); }, {"f.md"}},
      {"a FIFO under a Word name gives the Markdown beside it", fifo("g.docx"), "new", ExportFormat::Docx,
       path_of("g.md"), holds("g.md", "# markdown\n"), {"g.docx", "g.md"}},
      {"a replaced file keeps its permission bits, a link keeps its target",
       [&](const fs::path& dir) {
         old_file("t.txt", 0600)(dir);
         // The link is relative and is itself the chosen path. The new text must reach t.txt
         // through it, the answer still names l.txt, and the mode stays 0600.
         fs::create_symlink("t.txt", dir / "l.txt");
         return dir / "l.txt";
       },
       "new", ExportFormat::Txt, path_of("l.txt"),
       [&](const fs::path& dir) {
         holds("t.txt", "new")(dir);
         EXPECT_TRUE(fs::is_symlink(dir / "l.txt"));
         EXPECT_EQ(fs::status(dir / "t.txt").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
       },
       {"l.txt", "t.txt"}},
      {"a new file is made for everyone to read, as the umask allows", [](const fs::path& dir) { return dir / "n.srt"; },
       "new", ExportFormat::Srt, path_of("n.srt"),
       [](const fs::path& dir) {
         // The umask can only be read by setting it, so it is set to 0 and put back at once. With
         // a mask of 022, for example, the expected mode is 0644.
         const mode_t mask = ::umask(0);
         ::umask(mask);
         struct stat st {};
         ASSERT_EQ(::stat((dir / "n.srt").c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
       },
       {"n.srt"}},
  };
  vorbellix::testing::TempHome home;
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A numbered folder for each row keeps the files of one scene out of the next one's listing.
    const fs::path dir = home.root() / "exports" / std::to_string(n++);
    fs::create_directories(dir);
    const fs::path chosen = r.place(dir);
    // The fallback is passed as a callable with a fixed text, so a row can recognise a file
    // written by it from "# markdown".
    const auto written = write_meeting_export(chosen, r.rendered, r.format, [] { return std::string("# markdown\n"); });
    // Path and error share one string, so a row that expects a refusal fails when the write
    // succeeds, and the other way round.
    EXPECT_EQ(written ? written->string() : written.error(), r.answer(dir));
    r.after(dir);
    EXPECT_EQ(export_dir_names(dir), r.names);
  }
}

// A write that fails half-way (here at the file-size limit, as on a full disk) leaves the old bytes.
TEST(ExportFiles, AWriteCutShortLeavesTheOldFile) {
  vorbellix::testing::TempHome home;
  const fs::path file = home.root() / "cut" / "notes.md";
  fs::create_directories(file.parent_path());
  vorbellix::testing::write_text(file, "old notes");
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Passing the size limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error the code can report.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // 4096 bytes against the 65536 written below, so the write breaks off part way. Only the soft
  // limit is lowered, which lets the old value be restored without special rights.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for the whole process, so it is lifted right after this call and before any
  // check that could return early.
  const auto written = write_export_file(file, std::string(64 * 1024, 'x'), false);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "File too large");
  EXPECT_EQ(vorbellix::testing::read_text(file), "old notes");
  // The cut-off text stands neither under the chosen name nor in a second file beside it.
  EXPECT_EQ(export_dir_names(file.parent_path()), std::vector<std::string>{"notes.md"});
}

}  // namespace
}  // namespace vorbellix::meeting::exchange
