/*
 * Drives the project commands with JSON arguments and checks three things: the answer text, the
 * rows left in the database and the events the shell recorded. The fixture's run() turns a command
 * name and a JSON text into one call and one string, so a value, a null and a refusal can be
 * compared alike. Tests seed rows through fixture helpers or raw SQL, run commands, then read back
 * with rows() and events(). The plain TEST cases need no database and check the text helpers. The
 * suggestion tests build on the same run() with meetings filed under competing projects.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ids.hpp"
#include "meeting/ask/projects.hpp"
#include "meeting_ask/ask_fixture.hpp"
#include "sync/capture.hpp"

namespace vorbellix::meeting::testing {
namespace {

namespace mc = meeting::commands;
using core::json::Json;

class ProjectCommands : public AskFixture {
 protected:
  // The comparison chain ends in a text that is neither "null" nor a "refused: " answer, so a
  // misspelt command name fails its expectation instead of passing as a refusal. The list, get and
  // suggest commands are given no shell, the others are.
  std::string run(std::string_view command, const std::string& json) {
    const Json a = Json::parse(json);
    auto& app = *shell_;
    if (command == "list_projects") return answer_of(mc::list_projects_command(meetings_, a));
    if (command == "create_project") return answer_of(mc::create_project_command(app, meetings_, a));
    if (command == "update_project") return answer_of(mc::update_project_command(app, meetings_, a));
    if (command == "set_project_archived") return answer_of(mc::set_project_archived_command(app, meetings_, a));
    if (command == "delete_project") return answer_of(mc::delete_project_command(app, meetings_, a));
    if (command == "get_project") return answer_of(mc::get_project_command(meetings_, a, upcoming_));
    if (command == "set_meeting_project") return answer_of(mc::set_meeting_project_command(app, meetings_, a));
    if (command == "assign_project_event") return answer_of(mc::assign_project_event_command(app, meetings_, a));
    if (command == "unassign_project_event") return answer_of(mc::unassign_project_event_command(app, meetings_, a));
    if (command == "suggest_project") return answer_of(mc::suggest_project_command(meetings_, a));
    return "no such command";
  }
  // Handed to get_project alone. It stays empty unless a test fills it, which is why the create
  // test expects "upcoming" to be an empty list.
  std::vector<calendar::CalendarEvent> upcoming_;
};

TEST_F(ProjectCommands, CreateTrimsAndAnswersTheProjectInKeyOrder) {
  // The name is trimmed before it is checked, so three spaces count as no name. The refusal must
  // also come without an event.
  EXPECT_EQ(run("create_project", R"({"name":"   "})"), "refused: a project needs a name");
  EXPECT_TRUE(events().empty());
  const Json made = Json::parse(run("create_project", R"({"name":"  Launch  "})"));
  const std::string id = made.at("id").get<std::string>();
  // The command makes up the id itself, so only its form can be checked; the value is then reused
  // in the expected texts.
  EXPECT_TRUE(core::ids::is_uuid(id));
  // The expected text is parsed and dumped too, so spacing in the literal makes no difference.
  // Both times equal kNowMs because the test never moves the clock.
  EXPECT_EQ(made.dump(), Json::parse(fmt::format(R"({{"id":"{}","name":"Launch","description":"","archived_at":null,)"
                                                 R"("created_at":{},"updated_at":{}}})",
                                                 id, kNowMs, kNowMs))
                             .dump());
  // Key order as written.
  EXPECT_EQ(run("get_project", fmt::format(R"({{"id":"{}"}})", id)),
            fmt::format(R"({{"project":{{"id":"{}","name":"Launch","description":"","archived_at":null,"created_at":{},)"
                        R"("updated_at":{},"notes":0,"open_todos":0,"done_todos":0,"last_note_at":null}},)"
                        R"("events":[],"todos":[],"upcoming":[]}})",
                        id, kNowMs, kNowMs));
  // One event in total: the refused create and the read by get_project add none. The payload is
  // the id as JSON text, hence the quotes inside the string.
  EXPECT_EQ(events(), std::vector<std::string>{"project://changed \"" + id + "\""});
}

TEST_F(ProjectCommands, ListOrdersByArchivedThenFoldedNameThenAge) {
  // The numbers are creation times, and the fourth value of the last call is its archive time.
  // "alpha" and "Alpha" fold to the same name, so the older one, 2 before 3, goes first.
  // "aardvark" would lead by name and by age, but being archived puts it last.
  add_project(kP1, "beta", 1);
  add_project(kP2, "alpha", 3);
  add_project(kP3, "Alpha", 2);
  add_project("5b0c2f7e-1d2a-4c3b-9e8f-000000000004", "aardvark", 0, 5);
  auto names = [&](const std::string& args) {
    std::vector<std::string> out;
    for (const Json& p : Json::parse(run("list_projects", args))) out.push_back(p.at("name").get<std::string>());
    return out;
  };
  EXPECT_EQ(names("{}"), (std::vector<std::string>{"Alpha", "alpha", "beta"}));
  EXPECT_EQ(names(R"({"includeArchived":true})"), (std::vector<std::string>{"Alpha", "alpha", "beta", "aardvark"}));
}

TEST_F(ProjectCommands, UpdateAndArchiveRefuseUnknownIdsAndKeepTheFirstArchiveTime) {
  add_project(kP1, "Old", 1);
  EXPECT_EQ(run("update_project", fmt::format(R"({{"id":"{}","name":"  New ","description":" d "}})", kP1)), "null");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM projects WHERE name = 'New' AND description = 'd'"), 1);
  // kP2 was never added in this test, so a well-formed id without a row is refused rather than
  // silently updating nothing.
  EXPECT_EQ(run("update_project", fmt::format(R"({{"id":"{}","name":"x","description":""}})", kP2)),
            fmt::format("refused: project {} does not exist", kP2));
  EXPECT_EQ(run("set_project_archived", fmt::format(R"({{"id":"{}","archived":true}})", kP1)), "null");
  // Moving the clock between two identical archive calls is what tells the two columns apart:
  // archived_at stays at kNowMs while updated_at becomes kNowMs + 5000.
  clock_->advance(std::chrono::milliseconds(5000));
  EXPECT_EQ(run("set_project_archived", fmt::format(R"({{"id":"{}","archived":true}})", kP1)), "null");
  EXPECT_EQ(rows("SELECT archived_at FROM projects"), kNowMs);
  EXPECT_EQ(rows("SELECT updated_at FROM projects"), kNowMs + 5000);
  EXPECT_EQ(run("set_project_archived", fmt::format(R"({{"id":"{}","archived":false}})", kP1)), "null");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM projects WHERE archived_at IS NULL"), 1);
  EXPECT_EQ(run("set_project_archived", fmt::format(R"({{"id":"{}","archived":false}})", kP2)),
            fmt::format("refused: project {} does not exist", kP2));
  // One update, two archive calls and one un-archive make four. The repeated archive announces
  // itself as well, and the two refusals do not.
  EXPECT_EQ(events().size(), 4u);
}

TEST_F(ProjectCommands, DeleteCascadesAndAnnouncesEveryFiledMeetingNewestFirst) {
  add_project(kP1, "P", 1);
  // The meetings are added as three, one and two days old, so neither insertion order nor its
  // reverse gives the expected kB, kC, kA.
  add_meeting(kA, "a", kNowMs - 3 * kDayMs, kP1);
  add_meeting(kB, "b", kNowMs - 1 * kDayMs, kP1);
  add_meeting(kC, "c", kNowMs - 2 * kDayMs, kP1);
  add_todo(kA, "keep me", false, 0);
  exec("INSERT INTO project_events (project_id, kind, key, title) VALUES (?1, 'series', 's1', 'Weekly')", {kP1});
  // One chat row belongs to the project and the next one to a meeting filed in it. Only the first
  // may go with the project.
  exec("INSERT INTO chat (meeting_id, project_id, role, content, created_at, sync_id) VALUES (NULL, ?1, 'user', 'q', 1, 'x1')",
       {kP1});
  exec("INSERT INTO chat (meeting_id, project_id, role, content, created_at, sync_id) VALUES (?1, NULL, 'user', 'q', 1, 'x2')",
       {kA});

  EXPECT_EQ(run("delete_project", fmt::format(R"({{"id":"{}"}})", kP1)), "null");
  std::vector<std::string> names;
  // A meeting event carries an object, of which the id is enough here. The project event is
  // compared by its raw text, the quoted id.
  for (const auto& e : shell_->events()) names.push_back(e.event + " " + (e.event == "meeting://meeting" ? e.payload.at("id").get<std::string>() : e.text));
  // The meetings are announced before the project itself, so this also fixes the order between the
  // two kinds of event.
  EXPECT_EQ(names, (std::vector<std::string>{"meeting://meeting " + std::string(kB), "meeting://meeting " + std::string(kC),
                                             "meeting://meeting " + std::string(kA),
                                             "project://changed \"" + std::string(kP1) + "\""}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM meetings WHERE project_id IS NULL"), 3);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM todos"), 1);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM project_events"), 0);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM chat"), 1);  // the meeting's own thread stays
  EXPECT_EQ(run("list_projects", "{}"), "[]");
  EXPECT_EQ(run("delete_project", fmt::format(R"({{"id":"{}"}})", kP1)), fmt::format("refused: project {} does not exist", kP1));
}

TEST_F(ProjectCommands, FilingAMeetingChecksBothIdsAndAnnouncesTheMeetingThenNull) {
  add_project(kP1, "P", 1);
  add_meeting(kA, "a", kNowMs);
  // A bad project with a good meeting comes first, then the reverse, so each check is seen on its
  // own. A refusal on either side must announce nothing.
  EXPECT_EQ(run("set_meeting_project", fmt::format(R"({{"meetingId":"{}","projectId":"{}"}})", kA, kP2)),
            fmt::format("refused: project {} does not exist", kP2));
  EXPECT_EQ(run("set_meeting_project", fmt::format(R"({{"meetingId":"{}","projectId":"{}"}})", kB, kP1)),
            fmt::format("refused: meeting {} does not exist", kB));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(run("set_meeting_project", fmt::format(R"({{"meetingId":"{}","projectId":"{}"}})", kA, kP1)), "null");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM meetings WHERE project_id IS NOT NULL"), 1);
  // Leaving projectId out takes the meeting out of its project; it is not an argument error.
  EXPECT_EQ(run("set_meeting_project", fmt::format(R"({{"meetingId":"{}"}})", kA)), "null");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM meetings WHERE project_id IS NULL"), 1);
  const auto sent = shell_->events();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].event, "meeting://meeting");
  EXPECT_EQ(sent[1].event + " " + sent[1].text, "project://changed null");
}

TEST_F(ProjectCommands, CalendarTiesMoveBetweenProjectsAndUntyingNamesTheOwner) {
  add_project(kP1, "A", 1);
  add_project(kP2, "B", 2);
  // Both ties name the same series, s1, for different projects. The spaces around the first title
  // are for the trimming.
  const std::string tie_a = fmt::format(R"({{"projectId":"{}","kind":"series","key":"s1","title":" Weekly "}})", kP1);
  const std::string tie_b = fmt::format(R"({{"projectId":"{}","kind":"series","key":"s1","title":"Weekly"}})", kP2);
  EXPECT_EQ(run("assign_project_event", tie_a), "null");
  EXPECT_EQ(run("assign_project_event", tie_b), "null");
  // The second assign moves the tie instead of adding another: one row in all, and it belongs to
  // kP2.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM project_events WHERE project_id = ?1 AND title = 'Weekly'", {kP2}), 1);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM project_events"), 1);
  // "daily" is not one of the kinds the other calls use, "series" and "occurrence". Finding the
  // prefix at position 0 is all that is asked, so the rest of the wording stays free.
  EXPECT_EQ(run("assign_project_event", fmt::format(R"({{"projectId":"{}","kind":"daily","key":"k","title":""}})", kP1))
                .rfind("refused: ", 0),
            0u);
  shell_->events();
  // Untying a key that no project holds still answers null, but has no owner to announce, so this
  // count must not move.
  const std::size_t before = shell_->events().size();
  EXPECT_EQ(run("unassign_project_event", R"({"kind":"occurrence","key":"never"})"), "null");
  EXPECT_EQ(shell_->events().size(), before);
  EXPECT_EQ(run("unassign_project_event", R"({"kind":"series","key":"s1"})"), "null");
  // The call gave only kind and key, so the project in the event has to come from the tie itself.
  // That is kP2, since the second assign moved it there.
  EXPECT_EQ(events().back(), "project://changed \"" + std::string(kP2) + "\"");
}

TEST_F(ProjectCommands, ProjectDetailCountsTodosAndListsTiesSeriesFirst) {
  add_project(kP1, "P", 1);
  add_meeting(kA, "older", kNowMs - kDayMs, kP1);
  add_meeting(kB, "newer", kNowMs, kP1);
  // The last argument is the sort value. b2 goes in before b1, yet b1 with 0 is expected ahead of
  // b2 with 1, and the finished a1 of the older meeting comes last.
  add_todo(kA, "a1", true, 0);
  add_todo(kB, "b2", false, 1);
  add_todo(kB, "b1", false, 0);
  // Inserted against the expected order s1, s2, o1. A series goes before an occurrence although
  // "Alpha" sorts before "Zed", and equal titles fall back to the key.
  exec("INSERT INTO project_events (project_id, kind, key, title) VALUES (?1, 'occurrence', 'o1', 'Alpha')", {kP1});
  exec("INSERT INTO project_events (project_id, kind, key, title) VALUES (?1, 'series', 's2', 'Zed')", {kP1});
  exec("INSERT INTO project_events (project_id, kind, key, title) VALUES (?1, 'series', 's1', 'Zed')", {kP1});
  calendar::CalendarEvent tied;
  tied.id = "ev@1";
  tied.series_key = "s1";
  tied.title = "Zed";
  tied.start_ms = kNowMs + kDayMs;
  tied.end_ms = tied.start_ms + 1000;
  calendar::CalendarEvent other = tied;
  // This copy differs from the tied event only in its id and series key. It is put first in the
  // list, so taking the first event or matching by title would pick the wrong one.
  other.id = "ev@2";
  other.series_key = "elsewhere";
  upcoming_ = {other, tied};
  const Json d = Json::parse(run("get_project", fmt::format(R"({{"id":"{}"}})", kP1)));
  EXPECT_EQ(d.at("project").at("notes"), 2);
  EXPECT_EQ(d.at("project").at("open_todos"), 2);
  EXPECT_EQ(d.at("project").at("done_todos"), 1);
  // The later of the two meeting times, not the time of the one added first.
  EXPECT_EQ(d.at("project").at("last_note_at"), kNowMs);
  std::vector<std::string> keys, todos;
  for (const Json& e : d.at("events")) keys.push_back(e.at("key").get<std::string>());
  for (const Json& t : d.at("todos")) todos.push_back(t.at("title").get<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"s1", "s2", "o1"}));
  EXPECT_EQ(todos, (std::vector<std::string>{"b1", "b2", "a1"}));
  ASSERT_EQ(d.at("upcoming").size(), 1u);
  EXPECT_EQ(d.at("upcoming")[0].at("id"), "ev@1");
  EXPECT_EQ(d.at("upcoming")[0].at("project_id"), kP1);
  EXPECT_EQ(run("get_project", fmt::format(R"({{"id":"{}"}})", kP2)), fmt::format("refused: project {} does not exist", kP2));
}

TEST_F(ProjectCommands, ChangesGoToSyncCaptureOnlyWhenItIsAttached) {
  add_project(kP1, "P", 1);
  add_meeting(kA, "a", kNowMs, kP1);
  // With no queue attached the update must still succeed. Its change is not recorded for later, so
  // it is absent from the list checked at the end.
  EXPECT_EQ(run("update_project", fmt::format(R"({{"id":"{}","name":"Q","description":""}})", kP1)), "null");
  auto queue = std::make_shared<sync::capture::ChangeQueue>();
  {
    // The queue is set through the guard on the open database, and the block ends the guard before
    // the next command asks for that database.
    auto guard = store::db(meetings_.db);
    ASSERT_TRUE(guard);
    (*guard->get()).sync = queue;
  }
  EXPECT_EQ(run("update_project", fmt::format(R"({{"id":"{}","name":"R","description":""}})", kP1)), "null");
  EXPECT_EQ(run("delete_project", fmt::format(R"({{"id":"{}"}})", kP1)), "null");
  std::vector<std::string> keys;
  std::vector<bool> deletions;
  for (const auto& c : queue->pending()) {
    keys.push_back(c.key);
    deletions.push_back(c.deletion());
  }
  // The update and the delete leave separate entries for the same project, in call order. The
  // meeting follows as a plain change, because losing its project altered its row without deleting
  // it.
  EXPECT_EQ(keys, (std::vector<std::string>{"project:" + std::string(kP1), "project:" + std::string(kP1),
                                            "meeting:" + std::string(kA)}));
  EXPECT_EQ(deletions, (std::vector<bool>{false, true, false}));
}

TEST(ProjectText, UpcomingLinesInLocalTime) {
  // A fixed offset keeps the expected texts independent of the zone of the machine that runs the
  // test.
  const core::FixedOffsetZone zone(std::chrono::hours(2));
  calendar::CalendarEvent all_day;
  all_day.title = "Offsite";
  all_day.all_day = true;
  all_day.start_ms = 1777852800000;  // 2026-05-04T00:00:00Z
  calendar::CalendarEvent timed;
  // A title of spaces counts as none and takes the fallback. The all-day event above gets a date
  // without a time.
  timed.title = "  ";
  timed.start_ms = 1777852800000 + 27'000'000;  // 07:30 UTC, 09:30 local
  EXPECT_EQ(mc::upcoming_lines({all_day, timed}, "Untitled", zone),
            (std::vector<std::string>{"Offsite \u2014 2026-05-04", "Untitled \u2014 2026-05-04 09:30"}));
}

TEST(ProjectText, OwnLinesTakeOnlyAPlausibleName) {
  // Three speakers that differ by case or one space show that only an exact "You" is renamed.
  auto relabel = [](std::optional<std::string> name) {
    std::vector<store::Segment> lines(3);
    lines[0].speaker = "You";
    lines[1].speaker = "you";
    lines[2].speaker = "You ";
    mc::name_own_lines(lines, name);
    return lines[0].speaker + "|" + lines[1].speaker + "|" + lines[2].speaker;
  };
  EXPECT_EQ(relabel(" Anna-Lena O'Neil "), "Anna-Lena O'Neil|you|You ");
  // Refused are a leading digit, a leading sign, 42 characters, blanks and no name at all. The
  // check after the loop accepts 41 characters, so the limit lies exactly there.
  for (const std::optional<std::string>& refused : {std::optional<std::string>("1Anna"), std::optional<std::string>("@anna"),
                                                   std::optional<std::string>(std::string(42, 'a')),
                                                   std::optional<std::string>("  "), std::optional<std::string>()})
    EXPECT_EQ(relabel(refused), "You|you|You ") << refused.value_or("(none)");
  EXPECT_EQ(relabel(std::string(41, 'a')), std::string(41, 'a') + "|you|You ");
}

TEST(ProjectText, TitlesNormaliseToLowerCaseLetterWords) {
  // Digits and signs end a word and are dropped: "#12" leaves nothing and "(Q3)" leaves "q".
  EXPECT_EQ(mc::normalize_title("Weekly Sync #12 (Q3)"), "weekly sync q");
  EXPECT_EQ(mc::normalize_title("weekly-sync"), "weekly sync");
  EXPECT_EQ(mc::normalize_title("2026 planning"), "planning");
  // No letters means no words, which is why the suggestion tests use "1:1" to take titles out of
  // the decision.
  EXPECT_EQ(mc::normalize_title("1:1"), "");
  // The second argument is the least count that may win, and the winner must stand alone. Two
  // entries with 2 give nothing, 2 against 1 gives "b", and a lone 1 falls short of a minimum of
  // 2.
  EXPECT_EQ(mc::unique_best({}, 1), std::nullopt);
  EXPECT_EQ(mc::unique_best({{"a", 2}, {"b", 2}}, 1), std::nullopt);
  EXPECT_EQ(mc::unique_best({{"a", 1}, {"b", 2}}, 2), "b");
  EXPECT_EQ(mc::unique_best({{"a", 1}}, 2), std::nullopt);
}

class ProjectSuggestion : public ProjectCommands {
 protected:
  // The title is dumped as a JSON string, so quotes in it stay valid, while attendees must already
  // be JSON text. Null and refusals come back unchanged; a suggestion is shortened to the
  // project's name and the reason.
  std::string suggest(const std::string& title, const std::string& attendees) {
    const std::string a = run("suggest_project", fmt::format(R"({{"title":{},"attendees":{}}})", Json(title).dump(), attendees));
    if (a == "null" || a.starts_with("refused")) return a;
    const Json j = Json::parse(a);
    return j.at("project").at("name").get<std::string>() + " by " + j.at("reason").get<std::string>();
  }
  // Gives each meeting its own id and a start one millisecond before the previous one. The first
  // id ends in 000000000101, from 100 + 1 padded to twelve digits.
  int next_ = 0;
  void meeting_in(const char* project, const std::string& title, const std::string& attendees = "[]") {
    ++next_;
    add_meeting(fmt::format("0195a1b2-0000-7000-8000-{:012}", 100 + next_), title, kNowMs - next_, std::string(project),
                attendees);
  }
};

TEST_F(ProjectSuggestion, TitlesDecideFirstThenTwoSharedAttendees) {
  add_project(kP1, "A", 1);
  add_project(kP2, "B", 2);
  add_project(kP3, "C", 3);
  meeting_in(kP1, "Weekly sync", R"(["anna berg","Bo"])");
  meeting_in(kP2, "Weekly Sync!", R"(["Cy"])");
  // Tied titles, no attendee evidence.
  EXPECT_EQ(suggest("weekly sync", "[]"), "null");
  // Tied titles, attendees decide.
  EXPECT_EQ(suggest("weekly sync", R"(["Anna Berg ","bo"])"), "A by attendees");
  // A series tie of B with the same title breaks the tie.
  exec("INSERT INTO project_events (project_id, kind, key, title) VALUES (?1, 'series', 's', 'Weekly Sync')", {kP2});
  // The tie puts B ahead on titles, two to one. The attendees would still point to A, so this also
  // shows that they are not asked once titles have decided.
  EXPECT_EQ(suggest("Weekly sync", R"(["Anna Berg","Bo"])"), "B by title");
  // Titles of digits only compare nothing; one shared attendee is not enough.
  EXPECT_EQ(suggest("1:1", R"(["Cy"])"), "null");
  meeting_in(kP3, "x", R"(["Cy","Di"])");
  // Attendees that are not valid JSON must be passed over without spoiling the evidence from the
  // project's other meeting.
  meeting_in(kP3, "y", "not json");
  // Cy and Di are two shared names for C, while B shares only Cy. The comparison ignores case.
  EXPECT_EQ(suggest("1:1", R"(["cy","di","anna"])"), "C by attendees");
  // Anna is not Anna Berg.
  EXPECT_EQ(suggest("1:1", R"(["Anna","bo"])"), "null");
}

TEST_F(ProjectSuggestion, ArchivedProjectsNeverCount) {
  // Archived at 10. Title and both attendees match, so the archiving alone explains the null.
  add_project(kP1, "A", 1, 10);
  meeting_in(kP1, "Standup", R"(["x","y"])");
  EXPECT_EQ(suggest("Standup", R"(["x","y"])"), "null");
}

}  // namespace
}  // namespace vorbellix::meeting::testing
