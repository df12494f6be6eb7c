/*
 * Feeds literal JSON through the Google decoders and checks the calendar change each record turns
 * into, then checks the small pure functions a sign-in is built from. A record passes through
 * decode_events into a page and through event_from_google into an upsert, a removal of one event
 * or a removal of a series. The fixture supplies the calendar entry, the link rules and a zone one
 * hour ahead of UTC which that second step needs. Nothing here touches the network, so each
 * expected value can be worked out from the text beside it.
 */
#include "calendar/google_records.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "calendar/oauth.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "core/time_zone.hpp"
#include "meeting/calls/platform.hpp"

namespace vorbellix::calendar {
namespace {

using google::GoogleEvent;
using google::ListEntry;

// Wraps one record in a page of its own. A page that does not decode is reported with its text,
// and the test then goes on with an empty event instead of stopping.
GoogleEvent decode_one(const std::string& item) {
  auto page = google::decode_events("{\"items\":[" + item + "]}");
  EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().message()) << " in " << item;
  return page ? page->items.at(0) : GoogleEvent{};
}

// Gives nothing for both kinds of removal, so a test can check for an upsert and read its event
// with the same call.
std::optional<CalendarEvent> upserted(const delta::Change& c) {
  const auto* up = std::get_if<delta::Upsert>(&c);
  if (!up) return std::nullopt;
  return up->event;
}

class GoogleRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    owner.id = "team@group";
    owner.summary = "Team";
    owner.access_role = "owner";
    owner.background_color = "#aabbcc";
  }
  ListEntry owner;
  const LinkRules rules = meeting::calls::calendar_link_rules();
  // All-day events fall at midnight in this zone.
  const core::FixedOffsetZone zone{std::chrono::hours(1)};
};

TEST_F(GoogleRecords, RemovalsFilterAndTimes) {
  // Differs from the owner entry only in its access role, so the paired rows show what the role
  // alone changes.
  ListEntry reader = owner;
  reader.access_role = "reader";
  struct Row {
    std::string name;
    std::string item;
    const ListEntry* calendar;
    std::string kind;  // "series", "remove", "upsert"
  };
  const std::string times = R"("start":{"dateTime":"2025-03-01T10:00:00+01:00"},"end":{"dateTime":"2025-03-01T11:00:00+01:00"})";
  // A cancelled record needs no times and takes out everything under its id. An event without a
  // title is dropped for a reader but kept for an owner, and a blank title counts as none. A
  // missing end or a start that cannot be parsed removes the event instead of failing the page.
  const std::vector<Row> rows = {
      {"cancelled", R"({"id":"x","status":"cancelled"})", &owner, "series"},
      {"blank title, reader", R"({"id":"x","summary":"  ",)" + times + "}", &reader, "remove"},
      {"no title, reader", R"({"id":"x",)" + times + "}", &reader, "remove"},
      {"no title, owner", R"({"id":"x",)" + times + "}", &owner, "upsert"},
      {"no end", R"({"id":"x","start":{"dateTime":"2025-03-01T10:00:00+01:00"}})", &owner, "remove"},
      {"unreadable start", R"({"id":"x","start":{"dateTime":"Saturday"},"end":{"date":"2025-03-02"}})", &owner, "remove"},
  };
  for (const auto& r : rows) {
    const auto change = google::event_from_google(decode_one(r.item), "me@x", *r.calendar, {}, rules, zone);
    const std::string kind = std::holds_alternative<delta::RemoveSeries>(change) ? "series"
                             : std::holds_alternative<delta::Remove>(change)     ? "remove"
                                                                                 : "upsert";
    EXPECT_EQ(kind, r.kind) << r.name;
  }
  ListEntry none = owner;
  // An unknown role is not treated as a reader's: the untitled event is kept.
  none.access_role = "";
  EXPECT_TRUE(upserted(google::event_from_google(decode_one(R"({"id":"x",)" + times + "}"), "me@x", none, {}, rules, zone)));

  const auto timed = google::event_from_google(decode_one(R"({"id":"ev1",)" + times + "}"), "me@x", owner, {}, rules, zone);
  ASSERT_TRUE(upserted(timed));
  // 10:00 at +01:00 is 09:00Z, and this start in milliseconds also ends the id. The offset comes
  // from the text, not from the fixture's zone.
  EXPECT_EQ(upserted(timed)->start_ms, 1740819600000);
  EXPECT_FALSE(upserted(timed)->all_day);
  EXPECT_EQ(upserted(timed)->id, "google:ev1@1740819600000");
  EXPECT_EQ(upserted(timed)->title, "");

  const auto day = google::event_from_google(
      decode_one(R"({"id":"d","start":{"date":"2025-03-01"},"end":{"date":"2025-03-02"}})"), "me@x", owner, {}, rules, zone);
  ASSERT_TRUE(upserted(day));
  // Midnight on 1 March in a zone one hour ahead is 23:00Z on 28 February. The end date is
  // exclusive, so the event lasts exactly 86,400,000 ms, one day.
  EXPECT_EQ(upserted(day)->start_ms, 1740783600000);
  EXPECT_EQ(upserted(day)->end_ms, 1740870000000);
  EXPECT_TRUE(upserted(day)->all_day);
}

TEST_F(GoogleRecords, LinksPeopleColoursAndSeries) {
  const std::string times = R"("start":{"dateTime":"2025-03-01T09:00:00Z"},"end":{"dateTime":"2025-03-01T10:00:00Z"})";
  const auto both = upserted(google::event_from_google(
      decode_one(R"({"id":"a","hangoutLink":"https://meet.google.com/aaa-bbbb-ccc","conferenceData":{"entryPoints":[{"entryPointType":"video","uri":"https://zoom.us/j/1"}]},)" + times + "}"),
      "me@x", owner, {}, rules, zone));
  // The record has two usable links, and hangoutLink wins over the video entry point.
  EXPECT_EQ(both->conference_url, "https://meet.google.com/aaa-bbbb-ccc");
  const auto described = upserted(google::event_from_google(
      decode_one(R"({"id":"a","description":"dial in: https://zoom.us/j/555.","conferenceData":{"entryPoints":[{"entryPointType":"phone","uri":"tel:1"}]},)" + times + "}"),
      "me@x", owner, {}, rules, zone));
  // A phone entry point is no meeting link, so the search goes on to the description, where the
  // full stop after the address is cut off.
  EXPECT_EQ(described->conference_url, "https://zoom.us/j/555");

  const auto people = upserted(google::event_from_google(
      decode_one(R"({"id":"p","attendees":[{"displayName":"A","email":"a@x","organizer":true},
        {"displayName":"B","email":"b@x","self":true,"responseStatus":"needsAction"},
        {"email":"C@x"},{"displayName":"D","organizer":true},{}],)" + times + "}"),
      "me@x", owner, {}, rules, zone));
  // Organizers move to the front, so D passes C@x. B is the user and is left out, a person without
  // a name is shown by address, and the empty entry vanishes. D has no address, so the two lists
  // differ in length and cannot be matched by index.
  EXPECT_EQ(people->attendees, (std::vector<std::string>{"A", "D", "C@x"}));
  EXPECT_EQ(people->attendee_emails, (std::vector<std::string>{"a@x", "C@x"}));
  EXPECT_EQ(people->self_status, "pending");

  const std::map<std::string, std::string> colours{{"5", "#fbd75b"}};
  const auto coloured = [&](const std::string& color_id, const std::map<std::string, std::string>& table) {
    return upserted(google::event_from_google(decode_one(R"({"id":"c","colorId":")" + color_id + R"(",)" + times + "}"),
                                              "me@x", owner, table, rules, zone))
        ->color;
  };
  EXPECT_EQ(coloured("5", colours), "#fbd75b");
  // A colour id that the table lacks falls back to the calendar's own background, and so does
  // every id while the table is empty.
  EXPECT_EQ(coloured("9", colours), "#aabbcc");
  EXPECT_EQ(coloured("5", {}), "#aabbcc");

  const auto one = upserted(google::event_from_google(
      decode_one(R"({"id":"s_20250301T090000Z","recurringEventId":"s",)" + times + "}"), "me@x", owner, {}, rules, zone));
  // The series key is built from the account and the recurring event's id, not the occurrence's
  // own id, so all occurrences share it.
  EXPECT_EQ(one->series_key, "google:me@x:s");
  EXPECT_TRUE(one->recurring);
  EXPECT_EQ(one->calendar_id, "google:me@x:team@group");
  EXPECT_EQ(one->calendar, "Team");
}

TEST_F(GoogleRecords, AnswersBreakingTheReadingRulesFailWhole) {
  // One bad record rejects the whole page. The faults are a repeated key, a null status, a missing
  // id, an entry point without a type, items that is not an array, a top level that is not an
  // object, and text after the end.
  const std::vector<std::string> bad = {
      R"({"items":[{"id":"a","id":"b"}]})",
      R"({"items":[{"id":"a","status":null}]})",
      R"({"items":[{"summary":"no id"}]})",
      R"({"items":[{"id":"a","conferenceData":{"entryPoints":[{"uri":"x"}]}}]})",
      R"({"items":"many"})",
      R"([1,2])",
      R"({"items":[]} trailing)",
  };
  for (const auto& body : bad) EXPECT_FALSE(google::decode_events(body).has_value()) << body;
  // Null is accepted for summary, unlike for status above or primary below.
  const auto ok = google::decode_events(R"({"items":[{"id":"a","summary":null}],"nextSyncToken":"s"})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->next_sync_token, "s");
  EXPECT_FALSE(google::decode_calendar_list(R"({"items":[{"id":"a","primary":null}]})").has_value());
  // The entry under calendar has no background and does no harm, because just the event colours
  // are kept.
  const auto colours = google::decode_colors(R"({"calendar":{"1":{}},"event":{"1":{"background":"#111"}}})");
  ASSERT_TRUE(colours.has_value());
  EXPECT_EQ(colours->event.at("1"), "#111");
}

TEST(SignInPieces, EncodingDecodingAndThePage) {
  EXPECT_EQ(url_encode("a b/é~-._*"), "a%20b%2F%C3%A9~-._%2A");
  // A plus sign becomes a space, while a percent sign without two hex digits after it stays as it
  // is. In the next check the byte ff is not valid UTF-8 and turns into U+FFFD.
  EXPECT_EQ(decode_query_value("a+b%20c%zz%4"), "a b c%zz%4");
  EXPECT_EQ(decode_query_value("x%2Fy%ff"), "x/y\xEF\xBF\xBD");
  // Milliseconds are written only when they are not zero. The plus sign of the offset has to be
  // escaped, or it would be read as a space. The two bounds are not put in order: here the first
  // is the later one.
  EXPECT_EQ(google::window_query(1740819600250, 1740819600000),
            "timeMin=2025-03-01T09%3A00%3A00.250%2B00%3A00&timeMax=2025-03-01T09%3A00%3A00%2B00%3A00");

  const auto page = connected_page("ar", "متصل");
  EXPECT_EQ(page, "<!doctype html><html lang=\"ar\" dir=\"rtl\"><meta charset=utf-8><title>Vorbellix</title>"
                  "<body style=\"font:16px -apple-system;margin:48px\">متصل</body></html>");
  EXPECT_NE(connected_page("pt", "x").find("dir=\"ltr\""), std::string::npos);

  const auto pkce = new_pkce_pair();
  EXPECT_EQ(pkce.verifier.size(), 43u);
  // A SHA-256 digest has 32 bytes, which take 43 base64url characters without padding. The digest
  // is taken over the verifier's text, not over the bytes it might decode to.
  EXPECT_EQ(pkce.challenge.size(), 43u);
  const auto raw = core::base64url_decode(pkce.challenge);
  ASSERT_TRUE(raw);
  std::string hex;
  for (unsigned char c : *raw) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(hex, core::sha256_hex(pkce.verifier));
  EXPECT_NE(new_pkce_pair().verifier, pkce.verifier);
  const auto state = new_state();
  EXPECT_EQ(state.size(), 32u);
  EXPECT_EQ(state.find('-'), std::string::npos);

  EXPECT_TRUE(decode_tokens(R"({"access_token":"a","expires_in":3600})").has_value());
  // The lifetime is required and a repeated key is refused, but a null refresh token reads as an
  // absent one.
  EXPECT_FALSE(decode_tokens(R"({"access_token":"a"})").has_value());
  EXPECT_FALSE(decode_tokens(R"({"access_token":"a","expires_in":1,"expires_in":2})").has_value());
  EXPECT_EQ(decode_tokens(R"({"access_token":"a","expires_in":1,"refresh_token":null})")->refresh_token, std::nullopt);
}

TEST(SignInPieces, WhatARedirectMeans) {
  struct Row {
    std::string target;
    bool ours;
    std::expected<std::string, std::string> code;
  };
  const std::string s = "s1";
  // An error counts as ours only with the right state; otherwise it is passed over. A code with a
  // missing, wrong or doubled state is ours and ends in a mismatch. An absent code is an error,
  // while an empty one is returned as it is.
  const std::vector<Row> rows = {
      {"/?code=c", true, std::unexpected(std::string(kMismatchText))},
      {"/?state=s1&code=a%2Fb", true, "a/b"},
      {"/?state=s1&state=s2&code=c", true, std::unexpected(std::string(kMismatchText))},
      {"/?error=access_denied&state=s1", true, std::unexpected(std::string("the sign-in page said access_denied"))},
      {"/?error=access_denied", false, std::unexpected(std::string())},
      {"/?error=access_denied&state=other", false, std::unexpected(std::string())},
      {"/?state=s1", true, std::unexpected(std::string(kNoCodeText))},
      {"/?state=s1&code=", true, ""},
      {"/state=s1", true, std::unexpected(std::string(kMismatchText))},
  };
  for (const auto& r : rows) {
    const auto out = redirect_outcome(r.target, s);
    EXPECT_EQ(out.ours, r.ours) << r.target;
    // For a request that is not ours the code field holds only a filler, so it is not compared.
    if (r.ours) {
      EXPECT_EQ(out.code, r.code) << r.target;
    }
  }
}

}  // namespace
}  // namespace vorbellix::calendar
