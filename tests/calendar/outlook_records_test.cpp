/*
 * Runs small Graph items, written as JSON, through decode_event_page and change_from_event and
 * compares the calendar records that come out. Going through the page decoder means that decoding
 * and conversion are tested together. A conversion ends either in an upsert holding a
 * CalendarEvent or in a removal holding the item's id. The fixture supplies the calendar, the link
 * rules and a zone one hour ahead of UTC, so the expected milliseconds do not depend on the
 * machine. One test sets the process-wide TZ variable to reach midnights at clock changes.
 */
#include "calendar/outlook_records.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/json.hpp"
#include "core/time_zone.hpp"
#include "meeting/calls/platform.hpp"

namespace vorbellix::calendar::outlook {
namespace {

using nlohmann::json;

// Wraps the item in a page of one and sends it through the real page decoder, so an item the
// decoder refuses fails here with its JSON printed. After such a failure an empty GraphEvent is
// returned, which lets the test run on and report its other mismatches.
GraphEvent decode_one(const json& item) {
  auto page = decode_event_page(json{{"value", json::array({item})}}.dump());
  EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().message()) << " in " << item.dump();
  return page ? page->value.at(0) : GraphEvent{};
}

// A Change is a variant; any alternative other than Upsert gives nullopt, so callers can tell a
// removal from an event with empty fields.
std::optional<CalendarEvent> upserted(const delta::Change& c) {
  const auto* up = std::get_if<delta::Upsert>(&c);
  if (!up) return std::nullopt;
  return up->event;
}

// Takes the item by value and overwrites start and end, giving every caller the same half hour,
// 09:30 to 10:00 UTC on 1 March 2025. Tests that need other times build the item themselves,
// because times already in the item would be lost here.
json timed(json item) {
  item["start"] = {{"dateTime", "2025-03-01T09:30:00.0000000"}, {"timeZone", "UTC"}};
  item["end"] = {{"dateTime", "2025-03-01T10:00:00.0000000"}, {"timeZone", "UTC"}};
  return item;
}

// An absent name or address leaves its key out of emailAddress altogether, which is a different
// input from a blank string; the attendee test uses both.
json person(std::optional<std::string> name, std::optional<std::string> address, std::string type = "required") {
  json email = json::object();
  if (name) email["name"] = *name;
  if (address) email["address"] = *address;
  return {{"type", type}, {"emailAddress", email}};
}

// The account, calendar, link rules and zone shared by the tests. Ids, series keys and colours
// expected below are built from these values, so changing one here changes the expected strings.
class OutlookRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    work.id = "cal-1";
    work.name = "Work";
    work.hex_color = "#a1b2c3";
  }

  // For items that must become an event: a removal fails the test and yields an empty
  // CalendarEvent. The account is in mixed case on purpose, since the tests check both that its
  // spelling is kept in keys and that attendee addresses match it regardless of case.
  CalendarEvent convert(const json& item) {
    auto e = upserted(change_from_event(decode_one(item), "Me@Example.com", work, rules, zone));
    EXPECT_TRUE(e.has_value()) << item.dump();
    return e.value_or(CalendarEvent{});
  }

  Calendar work;
  const LinkRules rules = meeting::calls::calendar_link_rules();
  // All-day events fall at midnight in this zone.
  const core::FixedOffsetZone zone{std::chrono::hours(1)};
};

// One bad item costs the whole page, while unknown members such as "x" are skipped and an absent
// name stays nullopt.
TEST_F(OutlookRecords, PagesDecodeWholeOrNotAtAll) {
  auto page = decode_calendar_page(
      R"({"value":[{"id":"a","name":"A","hexColor":"#123456","x":1},{"id":"b"}],"@odata.nextLink":"n"})");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->value.size(), 2u);
  EXPECT_EQ(page->value[0].name, "A");
  EXPECT_EQ(page->value[1].name, std::nullopt);
  EXPECT_EQ(page->next_link, "n");
  // In order: a repeated key, an item without its id, a page without "value", null where a boolean
  // belongs, a string where a list belongs, and a number as a link. Null is therefore not the same
  // as absent for isAllDay, although it is for @removed below.
  for (const char* bad : {R"({"value":[{"id":"a","id":"b"}]})", R"({"value":[{"name":"no id"}]})", R"({})",
                          R"({"value":[{"id":"a","isAllDay":null}]})", R"({"value":[{"id":"a","attendees":"x"}]})",
                          R"({"value":[],"@odata.deltaLink":3})"})
    EXPECT_FALSE(decode_event_page(bad).has_value()) << bad;
  // A null @removed is no removal.
  EXPECT_FALSE(decode_one(json{{"id", "a"}, {"@removed", nullptr}}).removed);
  EXPECT_TRUE(decode_one(json{{"id", "a"}, {"@removed", {{"reason", "deleted"}}}}).removed);

  struct Colour {
    std::optional<std::string> text;
    std::optional<std::string> expected;
  };
  // The shape alone decides: a hash and six characters. "#zzzzzz" passes because the characters
  // are not checked to be hex digits, and the short form "#abc" is not expanded.
  for (const auto& [text, expected] : std::vector<Colour>{{"", std::nullopt},
                                                          {"#abc", std::nullopt},
                                                          {"lightBlue", std::nullopt},
                                                          {"#ABCDEF", "#ABCDEF"},
                                                          {"#zzzzzz", "#zzzzzz"},
                                                          {std::nullopt, std::nullopt}}) {
    Calendar c{"x", std::nullopt, text};
    EXPECT_EQ(calendar_colour(c), expected) << text.value_or("(none)");
  }
}

TEST_F(OutlookRecords, GraphTimes) {
  struct Row {
    std::string text;
    std::optional<std::string> zone;
    bool all_day;
    std::optional<std::int64_t> ms;
  };
  // The zone name has no effect on the result: the Pacific row gives the same instant as the UTC
  // row, since the text is read as UTC. Fractions of one to nine digits are cut to milliseconds,
  // not rounded, so .1239 gives 123 and the last row of year 9999 ends in 999. Ten digits, a bare
  // dot, a trailing Z, a leading space or a day that does not exist give no time at all.
  const std::vector<Row> rows = {
      {"2025-03-01T09:30:00.0000000", "UTC", false, 1740821400000},
      {"2025-03-01T09:30:00.0000000", "Pacific Standard Time", false, 1740821400000},
      {"2025-03-01T09:30:00", std::nullopt, false, 1740821400000},
      {"2025-03-01T09:30:00.1239", "UTC", false, 1740821400123},
      {"2025-03-01T09:30:00.123456789", "UTC", false, 1740821400123},
      {"1960-01-01T00:00:00", "UTC", false, -315619200000},
      {"2025-03-01T09:30:00.1234567890", "UTC", false, std::nullopt},
      {"2025-03-01T09:30:00.", "UTC", false, std::nullopt},
      {"2025-03-01", "UTC", false, std::nullopt},
      {"2025-03-01T09:30", "UTC", false, std::nullopt},
      {"2025-02-30T09:30:00", "UTC", false, std::nullopt},
      {"2025-03-01T24:00:00", "UTC", false, std::nullopt},
      {"2025-03-01T09:30:00Z", "UTC", false, std::nullopt},
      {" 2025-03-01T09:30:00", "UTC", false, std::nullopt},
      {"9999-12-31T23:59:59.9999999", "UTC", false, 253402300799999},
      // All day: the date at local midnight (UTC+1 here), the time of day ignored.
      {"2025-03-01T00:00:00.0000000", "UTC", true, 1740783600000},
      {"2025-03-01T17:45:00", "UTC", true, 1740783600000},
  };
  for (const auto& r : rows)
    EXPECT_EQ(parse_graph_time(GraphDateTime{r.text, r.zone}, r.all_day, zone), r.ms) << r.text;
  // A start or end object without dateTime is handled like unreadable text: no time, and no
  // failure of the decoding.
  EXPECT_EQ(parse_graph_time(GraphDateTime{std::nullopt, "UTC"}, false, zone), std::nullopt);
}

TEST_F(OutlookRecords, AllDayEventsOnDaysWhoseMidnightIsSkippedOrDoubled) {
  // Clocks go forward at 00:00 on 9 March 2025 and back from 01:00 to 00:00 on 2 November 2025.
  const char* old = std::getenv("TZ");
  // The value is copied before setenv runs, because the pointer from getenv may no longer be valid
  // once the environment changes. An unset TZ is kept apart from an empty one so that each can be
  // restored as it was.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TZ", "AST4ADT,M3.2.0/0,M11.1.0/1", 1);
  // Built after TZ is set, so that the zone it works with is the one under test.
  const core::SystemTimeZone atlantic;
  const auto skipped = change_from_event(
      decode_one({{"id", "a"},
                  {"isAllDay", true},
                  {"start", {{"dateTime", "2025-03-09T00:00:00.0000000"}}},
                  {"end", {{"dateTime", "2025-03-10T00:00:00.0000000"}}}}),
      "me@x", work, rules, atlantic);
  // On 9 March the clock jumps from 00:00 to 01:00, so the start has no local midnight. An event
  // without a start time cannot be placed and becomes a removal, even though its end is fine.
  EXPECT_TRUE(std::holds_alternative<delta::Remove>(skipped));
  const auto doubled = upserted(change_from_event(
      decode_one({{"id", "b"},
                  {"isAllDay", true},
                  {"start", {{"dateTime", "2025-11-02T00:00:00.0000000"}}},
                  {"end", {{"dateTime", "2025-11-03T00:00:00.0000000"}}}}),
      "me@x", work, rules, atlantic));
  ASSERT_TRUE(doubled.has_value());
  // Midnight happens twice on this day, at 03:00 and at 04:00 UTC. Taking the first makes the
  // event cover the full 25 hours: 1762142400000 - 1762052400000 is 90000000 ms.
  EXPECT_EQ(doubled->start_ms, 1762052400000);  // 00:00 at -3 h, the earlier of the two
  EXPECT_EQ(doubled->end_ms, 1762142400000);    // 00:00 at -4 h
  EXPECT_TRUE(doubled->all_day);
  // TZ belongs to the whole process, so it is put back for the tests that run after this one, and
  // tzset makes the C library read it again.
  if (saved) ::setenv("TZ", saved->c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

// Two rows carry perfectly good times and are still removals, so the @removed and isCancelled
// marks outweigh a readable start and end. The other two lack a usable start; a date alone does
// not count as a time unless the event is all-day.
TEST_F(OutlookRecords, RemovalsComeFirst) {
  struct Row {
    std::string name;
    json item;
  };
  const std::vector<Row> rows = {
      {"removed", timed({{"id", "x"}, {"@removed", {{"reason", "changed"}}}})},
      {"cancelled", timed({{"id", "x"}, {"isCancelled", true}})},
      {"no start", {{"id", "x"}, {"end", {{"dateTime", "2025-03-01T10:00:00"}}}}},
      {"a date alone", {{"id", "x"}, {"start", {{"dateTime", "2025-03-01"}}}, {"end", {{"dateTime", "2025-03-02"}}}}},
  };
  for (const auto& r : rows) {
    const auto c = change_from_event(decode_one(r.item), "me@x", work, rules, zone);
    ASSERT_TRUE(std::holds_alternative<delta::Remove>(c)) << r.name;
    // The key of a removal is the bare Graph id, without the "outlook:" prefix or the start time
    // that the id of a converted event carries.
    EXPECT_EQ(std::get<delta::Remove>(c).key, "x") << r.name;
  }
}

TEST_F(OutlookRecords, TheRecordOfAnEvent) {
  const auto e = convert(timed({{"id", "AAMk="},
                                {"subject", "Planning"},
                                {"location", {{"displayName", "  Room 4 "}}},
                                {"responseStatus", {{"response", "organizer"}}}}));
  // The id joins the source, the Graph id and the start in milliseconds, so the same Graph event
  // moved to another time gets a new record id.
  EXPECT_EQ(e.id, "outlook:AAMk=@1740821400000");
  EXPECT_EQ(e.title, "Planning");
  EXPECT_EQ(e.start_ms, 1740821400000);
  EXPECT_EQ(e.end_ms, 1740823200000);
  EXPECT_FALSE(e.all_day);
  EXPECT_EQ(e.calendar, "Work");
  // Text is passed on untrimmed; blanks matter for the choice of a meeting link but do not alter
  // the stored location.
  EXPECT_EQ(e.location, "  Room 4 ");
  EXPECT_EQ(e.conference_url, std::nullopt);
  EXPECT_EQ(e.self_status, "accepted");
  EXPECT_EQ(e.source, "outlook");
  EXPECT_EQ(e.account, "Me@Example.com");
  EXPECT_EQ(e.calendar_id, "outlook:Me@Example.com:cal-1");
  EXPECT_EQ(e.color, "#a1b2c3");
  // The series key leaves the start out and adds the account. An event without a series master
  // uses its own id here.
  EXPECT_EQ(e.series_key, "outlook:Me@Example.com:AAMk=");
  EXPECT_FALSE(e.recurring);
  EXPECT_EQ(e.project_id, std::nullopt);

  // A calendar without a name gives an empty string, while a colour of the wrong shape gives no
  // colour.
  Calendar bare{"cal-2", std::nullopt, "blue"};
  const auto untitled = upserted(change_from_event(decode_one(timed({{"id", "y"}})), "me@x", bare, rules, zone));
  ASSERT_TRUE(untitled.has_value());
  EXPECT_EQ(untitled->title, "");
  EXPECT_EQ(untitled->calendar, "");
  EXPECT_EQ(untitled->color, std::nullopt);
  const auto before_1970 = upserted(change_from_event(
      decode_one({{"id", "old"}, {"start", {{"dateTime", "1969-12-31T23:59:59"}}}, {"end", {{"dateTime", "1970-01-01T00:00:00"}}}}),
      "me@x", work, rules, zone));
  ASSERT_TRUE(before_1970.has_value());
  // Times before 1970 are negative and keep their sign in the id: one second before the epoch is
  // -1000.
  EXPECT_EQ(before_1970->id, "outlook:old@-1000");
}

TEST_F(OutlookRecords, MeetingLinks) {
  const std::string teams = "https://teams.microsoft.com/l/meetup-join/19%3ameeting_x";
  const std::string zoom = "https://acme.zoom.us/j/123456789";
  struct Row {
    std::string name;
    json fields;
    std::optional<std::string> link;
  };
  // The sources are tried in the order join url, onlineMeetingUrl, location, preview. A join url
  // that is present but blank still rules out onlineMeetingUrl, and the search goes on in the
  // texts. The first two are used word for word, even " not a link ", while location and preview
  // are searched for a link the rules know.
  const std::vector<Row> rows = {
      {"the join url", {{"onlineMeeting", {{"joinUrl", teams}}}, {"onlineMeetingUrl", zoom}}, teams},
      {"a blank join url hides onlineMeetingUrl",
       {{"onlineMeeting", {{"joinUrl", "  "}}}, {"onlineMeetingUrl", zoom}, {"bodyPreview", "Join " + teams}},
       teams},
      {"onlineMeetingUrl as it is", {{"onlineMeetingUrl", " not a link "}}, " not a link "},
      {"the location", {{"location", {{"displayName", "Zoom " + zoom}}}, {"bodyPreview", teams}}, zoom},
      {"a location without a link, then the preview",
       {{"location", {{"displayName", "Room 4"}}}, {"bodyPreview", "Join: " + zoom}},
       zoom},
      {"a blank location is not searched", {{"location", {{"displayName", " "}}}}, std::nullopt},
      {"nothing", json::object(), std::nullopt},
  };
  for (const auto& r : rows) {
    json item = timed({{"id", "x"}});
    // update replaces whole top-level members, and no row sets id, start or end, so the times from
    // timed survive.
    item.update(r.fields);
    EXPECT_EQ(convert(item).conference_url, r.link) << r.name;
  }
}

TEST_F(OutlookRecords, AttendeesAndTheAnswer) {
  const auto e = convert(timed({{"id", "x"},
                                {"attendees",
                                 {person("Ann", "ann@x"), person("Me", "me@EXAMPLE.com"), person("Room", "room@x", "resource"),
                                  person("  ", "blank@x"), person("Only Name", std::nullopt), person(std::nullopt, std::nullopt),
                                  person("Boss", "BOSS@x")}},
                                {"organizer", person("Boss", "boss@X")}}));
  // The organizer moves to the front because "boss@X" matches the attendee "BOSS@x" regardless of
  // case, and the attendee's spelling is kept. The account's own entry, the room and the entry
  // with neither name nor address drop out. A blank name falls back to the address.
  EXPECT_EQ(e.attendees, (std::vector<std::string>{"Boss", "Ann", "blank@x", "Only Name"}));
  // The two lists are not parallel: "Only Name" has no address, so there are four names and three
  // addresses, and an index into one must not be used on the other.
  EXPECT_EQ(e.attendee_emails, (std::vector<std::string>{"BOSS@x", "ann@x", "blank@x"}));
  // An organizer not among the attendees is not listed.
  const auto alone = convert(timed({{"id", "x"}, {"attendees", {person("Ann", "ann@x")}}, {"organizer", person("Boss", "boss@x")}}));
  EXPECT_EQ(alone.attendees, (std::vector<std::string>{"Ann"}));

  struct Answer {
    std::optional<std::string> response;
    std::optional<std::string> status;
  };
  // Being the organizer counts as having accepted. "none" and an absent response both mean no
  // status, which differs from "pending" for an invitation not yet answered.
  for (const auto& [response, status] : std::vector<Answer>{{"accepted", "accepted"},
                                                            {"organizer", "accepted"},
                                                            {"tentativelyAccepted", "tentative"},
                                                            {"declined", "declined"},
                                                            {"notResponded", "pending"},
                                                            {"none", std::nullopt},
                                                            {std::nullopt, std::nullopt}}) {
    json item = timed({{"id", "x"}});
    item["responseStatus"] = response ? json{{"response", *response}} : json::object();
    EXPECT_EQ(convert(item).self_status, status) << response.value_or("(absent)");
  }
}

TEST_F(OutlookRecords, Series) {
  const auto first = convert(timed({{"id", "occ-1"}, {"seriesMasterId", "master"}, {"type", "occurrence"}}));
  // The same series one week later, with its own Graph id and without a type.
  json later = {{"id", "occ-2"},
                {"seriesMasterId", "master"},
                {"start", {{"dateTime", "2025-03-08T09:30:00"}}},
                {"end", {{"dateTime", "2025-03-08T10:00:00"}}}};
  const auto second = convert(later);
  // Occurrences stay separate records but share the key built from seriesMasterId, which is what
  // ties them together.
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(first.series_key, "outlook:Me@Example.com:master");
  EXPECT_EQ(first.series_key, second.series_key);
  EXPECT_TRUE(first.recurring);
  // A master has no seriesMasterId, so its key comes from its own id; that equals the key of its
  // occurrences, which name that id as their master.
  const auto master = convert(timed({{"id", "m"}, {"type", "seriesMaster"}}));
  EXPECT_EQ(master.series_key, "outlook:Me@Example.com:m");
  EXPECT_TRUE(master.recurring);
  EXPECT_FALSE(convert(timed({{"id", "s"}, {"type", "singleInstance"}})).recurring);
}

}  // namespace
}  // namespace vorbellix::calendar::outlook
