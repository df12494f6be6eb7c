/*
 * Checks the commands that start, stop, read and change a stored meeting: its title, notes, lines,
 * speakers, action items and folder. The start request is tested as a pure parser without a
 * database. The other tests pass JSON text to run(), which picks the command by a short name and
 * folds its answer into one string. What was stored is then read back through the fixture's
 * connection or through another command, and for deletion also from the folders on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "db/query.hpp"
#include "meeting/commands/commands.hpp"
#include "meeting/fixture.hpp"
#include "meeting/session/state.hpp"

namespace vorbellix::meeting::testing {
namespace {

namespace mc = meeting::commands;
using core::json::Json;

// The prefix keeps a refusal apart from any JSON answer, so tests can look for "refused: " at the
// start.
std::string answer_of(const vorbellix::platform::PageAnswer& a) { return a ? a->text : "refused: " + a.error(); }

TEST(StartRequestArgument, ObjectsAndSevenItemArrays) {
  struct Case {
    const char* json;
    bool ok;
  };
  // An object may leave fields out and carry unknown ones, but a present title or attendees must
  // not be null. An array needs exactly seven items, and there null is accepted in the optional
  // places. call_pid has to be a whole number within 32 signed bits: -5 passes, 2147483648 is one
  // too many and 1.5 is no integer.
  const std::vector<Case> cases{
      {R"({})", true},
      {R"({"title":"Plan","attendees":["a","b"],"call_pid":-5,"other":1})", true},
      {R"(["Plan",null,null,null,[],null,42])", true},
      {R"(["Plan",null,null,null,[],null])", false},
      {R"("Plan")", false},
      {R"({"call_pid":2147483648})", false},
      {R"({"call_pid":1.5})", false},
      {R"({"title":null})", false},
      {R"({"attendees":null})", false},
      {R"({"attendees":[1]})", false},
  };
  for (const auto& c : cases) {
    auto r = mc::parse_start_request(Json::parse(c.json));
    EXPECT_EQ(r.has_value(), c.ok) << c.json << (r ? "" : " " + r.error());
  }
  // Places count from 0: the title is 0, the calendar event 1, the attendees 4 and the call's
  // process id 6.
  auto r = mc::parse_start_request(Json::parse(R"(["Plan","ev",null,"p",["x"],"zoom",42])"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "Plan");
  EXPECT_EQ(r->calendar_event_id, "ev");
  EXPECT_EQ(r->attendees, std::vector<std::string>{"x"});
  EXPECT_EQ(r->call_pid, 42);
}

class RecordCommands : public MeetingsFixture {
 protected:
  void SetUp() override {
    MeetingsFixture::SetUp();
    meetings_.clock = clock_;
    meetings_.db.clock = clock_;
    // kA starts a day after kB, which fixes the order wherever newer meetings come first.
    add({kA, "ready", kNowMs});
    add({kB, "ready", kNowMs - kDayMs});
  }
  std::string run(std::string_view command, const char* json) {
    const Json a = Json::parse(json);
    if (command == "edit") return answer_of(mc::edit_meeting_line_command(meetings_, a));
    if (command == "todo") return answer_of(mc::add_meeting_todo_command(meetings_, a));
    if (command == "done") return answer_of(mc::set_meeting_todo_done_command(meetings_, a));
    if (command == "untodo") return answer_of(mc::delete_meeting_todo_command(meetings_, a));
    if (command == "open") return answer_of(mc::open_meeting_todos_command(meetings_, a));
    if (command == "delete") return answer_of(mc::delete_meeting_command(meetings_, a));
    if (command == "get") return answer_of(mc::get_meeting_command(meetings_, a));
    if (command == "notes") return answer_of(mc::set_meeting_notes_command(meetings_, a));
    if (command == "speaker") return answer_of(mc::rename_meeting_speaker_command(meetings_, a));
    if (command == "title") return answer_of(mc::set_meeting_title_command(meetings_, a));
    // Matches no expected answer, so a mistyped command name fails the comparison.
    return "?";
  }
  // Gives "text|original", with "-" for a NULL original, so one string shows both columns. The
  // result has two layers: r is the query's success, *r the row if there was one.
  std::string text_of(std::int64_t line) {
    auto r = db::query_one(conn(), "SELECT text || '|' || COALESCE(original_text, '-') FROM segments WHERE id = ?1", {line},
                           [](const db::Row& row) { return row.get<std::string>(0); });
    return r && *r ? **r : "?";
  }
  MeetingState meetings_;
};

TEST_F(RecordCommands, StopWithoutARecordingAnswersNull) { EXPECT_EQ(answer_of(mc::stop_meeting_command(meetings_)), "null"); }

TEST_F(RecordCommands, LineEditsKeepTheFirstWording) {
  const auto line = add_line(kA, "first words", 0, 1000);
  const std::string id = std::to_string(line);
  // The first edit is trimmed and saves the old text as the original. The second changes only the
  // text, so the original stays the very first wording. Going back to that wording clears the
  // original, and the line counts as unedited again.
  const std::vector<std::pair<std::string, std::string>> steps{
      {"  second words ", "second words|first words"},
      {"third", "third|first words"},
      {"first words", "first words|-"},
  };
  for (const auto& [text, stored] : steps) {
    EXPECT_EQ(run("edit", (R"({"id":)" + id + R"(,"text":")" + text + R"("})").c_str()), "null");
    EXPECT_EQ(text_of(line), stored) << text;
  }
  // Editing a line that does not exist is answered like a successful edit.
  EXPECT_EQ(run("edit", R"({"id":99999,"text":"x"})"), "null");
}

TEST_F(RecordCommands, ActionItemsSortAfterTheLastAndNeedALetterOrDigit) {
  const auto first = Json::parse(run("todo", R"({"meetingId":"0195a1b2-0000-7000-8000-00000000000a","title":"  write it "})"));
  EXPECT_EQ(first["title"], "write it");
  EXPECT_EQ(first["done"], false);
  const auto second = Json::parse(run("todo", R"({"meetingId":"0195a1b2-0000-7000-8000-00000000000a","title":"two"})"));
  // The first item has sort 0 and the second 1. With the second gone, the third gets the highest
  // remaining value plus one, which is 1 again.
  EXPECT_EQ(run("untodo", (R"({"id":)" + std::to_string(second["id"].get<std::int64_t>()) + "}").c_str()), "null");
  run("todo", R"({"meetingId":"0195a1b2-0000-7000-8000-00000000000a","title":"three"})");
  EXPECT_EQ(count("SELECT MAX(sort) FROM todos WHERE meeting_id = ?1", kA), 1);
  EXPECT_EQ(run("todo", R"({"meetingId":"0195a1b2-0000-7000-8000-00000000000a","title":" -- "})"),
            "refused: An action item needs a title with a letter or a digit");
  EXPECT_NE(run("todo", R"({"meetingId":"no-such-meeting","title":"x"})").rfind("refused: ", 0), std::string::npos);

  run("todo", R"({"meetingId":"0195a1b2-0000-7000-8000-00000000000b","title":"older"})");
  // A finished item leaves the open list. That leaves "three" in kA and "older" in kB.
  EXPECT_EQ(run("done", (R"({"id":)" + std::to_string(first["id"].get<std::int64_t>()) + R"(,"done":true})").c_str()), "null");
  const auto open = Json::parse(run("open", "{}"));
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0]["title"], "three");  // the newer meeting first
  EXPECT_EQ(open[1]["title"], "older");
  // Zero is taken literally and gives an empty list; it does not stand for "no limit".
  EXPECT_EQ(run("open", R"({"limit":0})"), "[]");
}

TEST_F(RecordCommands, DeleteRemovesTheFolderOnlyOfAMeetingThatWasThere) {
  write_audio(kA);
  // A folder inside the meetings directory that no row belongs to. Appended to that directory,
  // both "keep" and "../meetings/keep" lead to it, so it survives only because the folder is
  // removed for an id that had a row.
  const fs::path outside = data() / "meetings" / "keep";
  fs::create_directories(outside);
  EXPECT_EQ(run("delete", R"({"id":"../meetings/keep"})"), "null");
  EXPECT_EQ(run("delete", R"({"id":"keep"})"), "null");
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(run("delete", R"({"id":"0195a1b2-0000-7000-8000-00000000000a"})"), "null");
  EXPECT_FALSE(fs::exists(folder(kA)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = ?1", kA), 0);
  EXPECT_EQ(run("get", R"({"id":"0195a1b2-0000-7000-8000-00000000000a"})"),
            "refused: meeting 0195a1b2-0000-7000-8000-00000000000a does not exist");
}

TEST_F(RecordCommands, GetAnswersTheDetailAndTitlesAreTrimmed) {
  EXPECT_EQ(run("title", R"({"id":"0195a1b2-0000-7000-8000-00000000000b","title":"  Weekly  "})"), "null");
  const auto detail = Json::parse(run("get", R"({"id":"0195a1b2-0000-7000-8000-00000000000b"})"));
  EXPECT_EQ(detail["meeting"]["title"], "Weekly");
  std::vector<std::string> keys;
  for (auto it = detail.begin(); it != detail.end(); ++it) keys.push_back(it.key());
  // Pins the shape of the answer: a new top-level key needs this number changed too.
  EXPECT_EQ(keys.size(), 5u);
  EXPECT_TRUE(detail["project"].is_null());
  // Whether the recorded microphone audio is still on disk, for resuming and transcribing again.
  EXPECT_EQ(detail["has_audio"], false);
  // The flag is worked out from the disk at each request, so a file written after the first answer
  // changes the second.
  write_audio("0195a1b2-0000-7000-8000-00000000000b");
  EXPECT_EQ(Json::parse(run("get", R"({"id":"0195a1b2-0000-7000-8000-00000000000b"})"))["has_audio"], true);
}

TEST_F(RecordCommands, AFinishedMeetingsKeptRecordingCountsAsItsAudio) {
  // A finished meeting with its audio kept has audio.wav and no spools left: it can still be
  // transcribed again. Another file in the folder is no recording.
  struct Case {
    std::vector<std::string> files;
    bool has_audio;
  };
  // The microphone spool or the finished audio.wav is enough by itself. The system spool alone is
  // not, and neither is an unrelated file.
  const Case cases[] = {{{}, false}, {{"notes.txt"}, false}, {{"mic.pcm"}, true}, {{"audio.wav"}, true},
                        {{"system.pcm"}, false}, {{"mic.pcm", "audio.wav"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.files));
    std::error_code ec;
    // Starts each case with an empty folder; a mic.pcm left from an earlier case would make the
    // system.pcm case come out true.
    fs::remove_all(folder(kA), ec);
    for (const auto& file : c.files) write_audio(kA, file);
    EXPECT_EQ(Json::parse(run("get", R"({"id":"0195a1b2-0000-7000-8000-00000000000a"})"))["has_audio"], c.has_audio);
  }
}

TEST_F(RecordCommands, SpeakersAreRenamedAndNotesKeptAsGiven) {
  add_line(kA, "hi", 0, 1);
  EXPECT_EQ(run("speaker", R"({"meetingId":"0195a1b2-0000-7000-8000-00000000000a","from":"Me","to":"   "})"), "refused: a speaker needs a name");
  // A name that no line carries changes nothing and is still answered with null, whereas a blank
  // new name is refused.
  EXPECT_EQ(run("speaker", R"({"meetingId":"0195a1b2-0000-7000-8000-00000000000a","from":"Nobody","to":"Ana"})"), "null");
  EXPECT_EQ(run("speaker", R"({"meetingId":"0195a1b2-0000-7000-8000-00000000000a","from":"Me","to":" Ana "})"), "null");
  EXPECT_EQ(count("SELECT COUNT(*) FROM segments WHERE meeting_id = ?1 AND speaker = 'Ana'", kA), 1);
  // Notes keep their outer spaces, unlike titles, speaker names and edited lines, which are
  // trimmed.
  EXPECT_EQ(run("notes", R"({"id":"0195a1b2-0000-7000-8000-00000000000a","notes":" a note "})"), "null");
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = ?1 AND notes = ' a note '", kA), 1);
}

}  // namespace
}  // namespace vorbellix::meeting::testing
