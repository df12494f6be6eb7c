/*
 * Checks how stored meeting rows turn into JSON and how SQL result columns turn back into row
 * structs. The first test builds the structs in memory and compares their compact JSON, byte for
 * byte, with fixed texts, so key order and explicit nulls count as much as values. The fixture
 * tests go the other way: they select literals on an in-memory connection and hand the resulting
 * row to a reader, which needs no tables. Status and attendee texts are read leniently, while a
 * wrong column type or an out-of-range count fails the row. The last test covers the stricter
 * parser for line sources that arrive as JSON.
 */
#include "meeting/store/rows.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "db/query.hpp"
#include "meeting/commands/commands.hpp"

namespace vorbellix::meeting::store {
namespace {

std::string compact_of(const core::json::OrderedJson& v) { return core::json::compact(v); }

TEST(MeetingRows, EveryRowTypeWritesItsGoldenJson) {
  Meeting running;
  running.id = "m1";
  running.title = "Weekly \"sync\"";
  running.started_at = 1742040000000;
  running.status = MeetingStatus::Recording;
  running.attendees = {"Ana", "Bo"};
  // Copies id, title and start time; the assignments below then fill the optional fields, so the
  // pair shows each of those once as null and once with a value.
  Meeting done = running;
  done.ended_at = 1742043600000;
  done.status = MeetingStatus::Failed;
  done.detail = "no speech";
  done.platform = "zoom";
  done.calendar_event_id = "ev@1";
  done.attendees = {};
  done.notes = "n";
  // An empty summary must come out as "" and not as null, which is what the running meeting's
  // unset summary gives.
  done.summary = "";
  done.summary_stale = true;
  done.import_source = "file.m4a";
  done.has_system_audio = true;
  done.audio_base_ms = 61000;
  done.project_id = "p";
  done.summary_template = "t";
  // These rows are filled by position, so reordering the struct's members changes what the values
  // mean. The last one is the text before an edit: unset here, "fixd" in the edited line.
  const Segment line{7, "m1", SegmentSource::System, "Them", 10, 20, "hello", std::nullopt};
  const Segment edited{8, "m1", SegmentSource::Imported, "Ana", 30, 40, "fixed", "fixd"};
  const Todo open{3, "m1", "Send deck", std::nullopt, false};
  const Todo owned{4, "m1", "Book room", "Bo", true};
  const Project project{"p", "Apollo", "", std::nullopt, 1, 2};
  const SearchHit hit{"m1", "Weekly", 5, "…the deck…", std::nullopt, std::nullopt};

  struct Case {
    const char* name;
    std::string json;
    std::string want;
  };
  // The bigger rows are built from the smaller ones: the list line drops the closing brace of the
  // meeting's JSON and appends its own five keys, which pins them as a flat continuation of the
  // meeting and not a nested object. The detail case does nest the meeting, and it writes a
  // missing project as null and missing items as an empty array.
  const std::vector<Case> cases = {
      {"running meeting", compact_of(meeting_value(running)),
       R"({"id":"m1","title":"Weekly \"sync\"","started_at":1742040000000,"ended_at":null,"status":"recording",)"
       R"("detail":null,"platform":null,"calendar_event_id":null,"attendees":["Ana","Bo"],"notes":"","summary":null,)"
       R"("summary_stale":false,"import_source":null,"has_system_audio":false,"audio_base_ms":0,"project_id":null,)"
       R"("summary_template":null})"},
      {"finished meeting", compact_of(meeting_value(done)),
       R"({"id":"m1","title":"Weekly \"sync\"","started_at":1742040000000,"ended_at":1742043600000,"status":"failed",)"
       R"("detail":"no speech","platform":"zoom","calendar_event_id":"ev@1","attendees":[],"notes":"n","summary":"",)"
       R"("summary_stale":true,"import_source":"file.m4a","has_system_audio":true,"audio_base_ms":61000,)"
       R"("project_id":"p","summary_template":"t"})"},
      {"line", compact_of(segment_value(line)),
       R"({"id":7,"meeting_id":"m1","source":"system","speaker":"Them","start_ms":10,"end_ms":20,"text":"hello",)"
       R"("original_text":null})"},
      {"edited line", compact_of(segment_value(edited)),
       R"({"id":8,"meeting_id":"m1","source":"imported","speaker":"Ana","start_ms":30,"end_ms":40,"text":"fixed",)"
       R"("original_text":"fixd"})"},
      {"action item without owner", compact_of(todo_value(open)),
       R"({"id":3,"meeting_id":"m1","title":"Send deck","owner":null,"done":false})"},
      {"action item done", compact_of(todo_value(owned)),
       R"({"id":4,"meeting_id":"m1","title":"Book room","owner":"Bo","done":true})"},
      {"project", compact_of(project_value(project)),
       R"({"id":"p","name":"Apollo","description":"","archived_at":null,"created_at":1,"updated_at":2})"},
      {"search hit", compact_of(search_hit_value(hit)),
       R"({"meeting_id":"m1","title":"Weekly","started_at":5,"snippet":"…the deck…","project_id":null,"project_name":null})"},
      {"list line", compact_of(list_item_value({running, 12, 3, 1, 2, "Apollo"})),
       compact_of(meeting_value(running)).substr(0, compact_of(meeting_value(running)).size() - 1) +
           R"(,"words":12,"todos_total":3,"todos_done":1,"speakers":2,"project_name":"Apollo"})"},
      {"detail", compact_of(detail_value({done, std::nullopt, {line}, {}})),
       R"({"meeting":)" + compact_of(meeting_value(done)) + R"(,"segments":[)" + compact_of(segment_value(line)) +
           R"(],"todos":[],"project":null})"},
      {"empty meeting list", *commands::meeting_list_json(std::vector<MeetingListItem>{}), "[]"},
      {"two lines", commands::segments_json(std::vector<Segment>{line, edited}),
       "[" + compact_of(segment_value(line)) + "," + compact_of(segment_value(edited)) + "]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.json, c.want) << c.name;
  // 17 meeting keys plus 5 list keys make 22. The project name is unset here, so the count also
  // shows that its key stays in the object when there is no project.
  EXPECT_EQ(list_item_value({running, 0, 0, 0, 0, std::nullopt}).size(), 22u);
}

// Gives each test its own in-memory database and runs one reader on one row, so a reader's
// handling of odd column values can be tried without a schema that might reject them first.
class RowReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::Connection::open_in_memory();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use conn_ without
    // checking it.
    ASSERT_TRUE(c);
    conn_.emplace(std::move(*c));
  }
  template <class T, class F>
  db::Result<T> read(std::string_view sql, F reader) {
    // The query yields an optional row inside a result. Errors are passed on, but an empty answer
    // is not checked for, so the SQL given here must produce a row; a SELECT of literals without
    // FROM does.
    auto r = db::query_one(*conn_, sql, {}, reader);
    if (!r) return std::unexpected(r.error());
    return std::move(**r);
  }
  std::optional<db::Connection> conn_;
};

TEST_F(RowReaders, MeetingRowsReadTolerantlyWhereTheFormSaysSo) {
  struct Case {
    const char* name;
    const char* attendees;
    const char* status;
    std::vector<std::string> want_attendees;
    MeetingStatus want_status;
  };
  // Statuses match by exact case, so "Failed" and unknown words fall back to Ready. Attendees must
  // be one complete JSON array of strings: surrounding blanks are fine, but numbers or text after
  // the array give an empty list, not an error.
  const std::vector<Case> cases = {
      {"empty array", "[]", "failed", {}, MeetingStatus::Failed},
      {"two names", R"( ["Ana", "Bo"] )", "recording", {"Ana", "Bo"}, MeetingStatus::Recording},
      {"not JSON", "Ana, Bo", "Failed", {}, MeetingStatus::Ready},
      {"an array of numbers", "[1,2]", "", {}, MeetingStatus::Ready},
      {"trailing text", "[\"Ana\"] x", "summarizing", {}, MeetingStatus::Summarizing},
      {"another word", "[]", "archived", {}, MeetingStatus::Ready},
  };
  for (const Case& c : cases) {
    // The status fills the fifth column and the attendees the ninth. Both are pasted between
    // single quotes, so a case text must not contain an apostrophe.
    const std::string sql = fmt::format(
        "SELECT 'm', 't', 1, NULL, '{}', NULL, NULL, NULL, '{}', '', NULL, 0, NULL, 0, 0, NULL, NULL", c.status, c.attendees);
    auto m = read<Meeting>(sql, meeting_from_row);
    ASSERT_TRUE(m) << c.name << ": " << m.error().message();
    EXPECT_EQ(m->attendees, c.want_attendees) << c.name;
    EXPECT_EQ(m->status, c.want_status) << c.name;
  }
}

TEST_F(RowReaders, ColumnsOfTheWrongTypeFailTheRow) {
  struct Case {
    const char* name;
    const char* sql;
    bool ok;
  };
  // Odd text in the source column is tolerated, and 'MIC' becomes Imported because the match is
  // case-sensitive. A wrong storage type is not: text for the id, NULL for the speaker or a blob
  // for the text fails the whole row.
  const std::vector<Case> cases = {
      {"upper-case mic is imported", "SELECT 1, 'm', 'MIC', 'You', 0, 1, 't', NULL", true},
      {"text where an id belongs", "SELECT 'x', 'm', 'mic', 'You', 0, 1, 't', NULL", false},
      {"NULL speaker", "SELECT 1, 'm', 'mic', NULL, 0, 1, 't', NULL", false},
      {"a text held as a blob", "SELECT 1, 'm', 'mic', 'You', 0, 1, x'00ff', NULL", false},
  };
  for (const Case& c : cases) {
    auto s = read<Segment>(c.sql, segment_from_row);
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    // The one row that reads is the 'MIC' one, so Imported can be expected without a column in the
    // table. A further passing case with another source would need its own expected value.
    if (s) {
      EXPECT_EQ(s->source, SegmentSource::Imported);
    }
  }
  // Holds the 17 meeting columns; the calls below append the five that a list item adds. The first
  // count is tried at its limits: 4294967295 is the largest unsigned 32-bit value and passes,
  // while one more, or -1, fails the row instead of wrapping.
  const char* item = "SELECT 'm', 't', 1, NULL, 'ready', NULL, NULL, NULL, '[]', '', NULL, 0, NULL, 0, 0, NULL, NULL";
  EXPECT_TRUE(read<MeetingListItem>(fmt::format("{}, 4294967295, 0, 0, 0, NULL", item), list_item_from_row));
  EXPECT_FALSE(read<MeetingListItem>(fmt::format("{}, 4294967296, 0, 0, 0, NULL", item), list_item_from_row));
  EXPECT_FALSE(read<MeetingListItem>(fmt::format("{}, -1, 0, 0, 0, NULL", item), list_item_from_row));
}

TEST(MeetingRows, LineSourcesFromThePagesAreExact) {
  using core::json::Json;
  EXPECT_EQ(segment_source_from_json(Json("mic")), SegmentSource::Mic);
  EXPECT_EQ(segment_source_from_json(Json("system")), SegmentSource::System);
  EXPECT_EQ(segment_source_from_json(Json("imported")), SegmentSource::Imported);
  // Unlike the database reader, which turns 'MIC' into Imported, this parser refuses a wrong case,
  // an empty text and a non-string, and its error lists the accepted words.
  for (const Json& bad : {Json("Mic"), Json(""), Json(3)}) {
    auto r = segment_source_from_json(bad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("`mic`, `system`"), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace vorbellix::meeting::store
