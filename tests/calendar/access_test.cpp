/*
 * Exercises asking for calendar access, the mapping of status numbers to states and texts, and the
 * JSON form of an event. A scripted store plays the desktop calendar, so request_access can be
 * checked against answers that come at once, late, twice or not at all. The JSON test compares
 * whole strings, which pins member order as well as values.
 */
#include "calendar/access.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "calendar/clients.hpp"
#include "calendar/event.hpp"
#include "calendar/window.hpp"
#include "core/json.hpp"

namespace vorbellix::calendar {
namespace {

// A store whose answer the test chooses: given at once, from another thread, twice, or never.
class ScriptedStore final : public CalendarStore {
 public:
  // Selects how request_full_access treats its completion. It is independent of `granted` and
  // `error`, which hold what the completion is given.
  enum class Way { Now, OtherThread, Twice, Never };
  Way way;
  bool granted;
  std::optional<std::string> error;
  ScriptedStore(Way w, bool g, std::optional<std::string> e) : way(w), granted(g), error(std::move(e)) {}
  AccessState status() override { return AccessState::NotDetermined; }
  std::vector<platform::SystemCalendarInfo> calendars() override { return {}; }
  std::vector<platform::SystemEvent> events(std::int64_t, std::int64_t) override { return {}; }
  void request_full_access(AccessCompletion done) override {
    switch (way) {
      case Way::Now: done(granted, error); break;
      // The thread is detached and may outlive this store, so it captures copies and never touches
      // `this`. The parameter's own copy of `done` can be gone before the thread answers, and that
      // must not count as a dropped request.
      case Way::OtherThread: std::thread([done, g = granted, e = error] { done(g, e); }).detach(); break;
      case Way::Twice:
        done(granted, error);
        // The second answer contradicts the first, so a request that let the later one win would
        // return false and fail the row.
        done(!granted, std::nullopt);
        break;
      // Returning without a call destroys the completion unanswered, which request_access has to
      // notice rather than wait on.
      case Way::Never: break;
    }
  }
};

TEST(CalendarAccess, TheRequestAnswersGrantedRefusedTheStoresErrorOrDropped) {
  using Way = ScriptedStore::Way;
  struct Row {
    std::string name;
    Way way;
    bool granted;
    std::optional<std::string> error;
    std::expected<bool, std::string> expected;
  };
  // A plain refusal is a value of false, while a refusal that carries a text becomes the error. A
  // dropped request is also an error, with kDroppedText.
  const std::vector<Row> rows = {
      {"granted", Way::Now, true, std::nullopt, true},
      {"refused", Way::Now, false, std::nullopt, false},
      {"refused with an error", Way::Now, false, "The calendar service is not running.",
       std::unexpected(std::string("The calendar service is not running."))},
      {"granted from another thread", Way::OtherThread, true, std::nullopt, true},
      {"only the first answer counts", Way::Twice, true, std::nullopt, true},
      {"dropped without answering", Way::Never, false, std::nullopt, std::unexpected(std::string(kDroppedText))},
  };
  for (const auto& r : rows) {
    ScriptedStore store(r.way, r.granted, r.error);
    // The result is compared straight away, so request_access must block until the other thread
    // has answered.
    EXPECT_EQ(request_access(store), r.expected) << r.name;
  }
}

TEST(CalendarAccess, StatusNumbersAndTheirTexts) {
  struct Row {
    long status;
    AccessState state;
    std::string_view text;
  };
  // Numbers outside 0 to 4, here 5 and -1, fall back to NotDetermined, so an unknown status is not
  // taken for a grant.
  const Row rows[] = {{0, AccessState::NotDetermined, "NotDetermined"}, {1, AccessState::Restricted, "Restricted"},
                      {2, AccessState::Denied, "Denied"},               {3, AccessState::Granted, "Granted"},
                      {4, AccessState::WriteOnly, "WriteOnly"},         {5, AccessState::NotDetermined, "NotDetermined"},
                      {-1, AccessState::NotDetermined, "NotDetermined"}};
  for (const auto& r : rows) {
    EXPECT_EQ(access_state_from_status(r.status), r.state) << r.status;
    EXPECT_EQ(access_state_text(access_state_from_status(r.status)), r.text) << r.status;
  }
  // Clients made without a desktop store: never decided, and it refuses.
  Clients clients;
  // The default store is a real object rather than null, so callers can ask it for its status
  // without a check.
  const auto store = clients.desktop.store();
  EXPECT_EQ(store->status(), AccessState::NotDetermined);
  EXPECT_EQ(request_access(*store), false);
  // With no accounts listed and no access granted, the window is empty and no error is raised.
  EXPECT_TRUE(events_in_window(clients, settings::Notetaker{}, 0, 1'000'000).empty());
}

TEST(CalendarEvents, TheJsonFormHasEveryMemberInOrderWithNullForAbsentOnes) {
  CalendarEvent bare;
  bare.id = "ev1@1767225600000";
  bare.title = "Weekly";
  bare.start_ms = 1767225600000;
  bare.end_ms = 1767229200000;
  bare.source = "google";
  // Absent optionals are written as null and empty lists as [], so a reader of the JSON finds the
  // same members whatever the event holds.
  EXPECT_EQ(core::json::compact(event_json(bare)),
            "{\"id\":\"ev1@1767225600000\",\"title\":\"Weekly\",\"start_ms\":1767225600000,\"end_ms\":1767229200000,"
            "\"all_day\":false,\"calendar\":\"\",\"location\":null,\"conference_url\":null,\"attendees\":[],"
            "\"attendee_emails\":[],\"self_status\":null,\"source\":\"google\",\"account\":\"\",\"calendar_id\":\"\","
            "\"color\":null,\"series_key\":\"\",\"recurring\":false,\"project_id\":null,\"project_via\":null}");
  CalendarEvent full = bare;
  full.all_day = true;
  full.calendar = "Work";
  full.location = "Room <1>";
  full.conference_url = "https://meet.google.com/abc-defg-hij";
  full.attendees = {"Ann", "Bo"};
  full.attendee_emails = {"ann@example.com"};
  full.self_status = "accepted";
  full.account = "me@example.com";
  full.calendar_id = "google:me@example.com:primary";
  full.color = "#1a2b3c";
  full.series_key = "google:ev1";
  full.recurring = true;
  full.project_id = "p1";
  // Each way of linking a project has its own text. The loop changes only `project_via` and leaves
  // the rest of the event as it is.
  for (auto [via, text] : {std::pair{ProjectVia::Occurrence, "occurrence"}, std::pair{ProjectVia::Series, "series"},
                           std::pair{ProjectVia::Note, "note"}}) {
    full.project_via = via;
    const auto j = event_json(full);
    EXPECT_EQ(j["project_via"], text);
    EXPECT_EQ(j["location"], "Room <1>");
    EXPECT_EQ(j["attendees"], core::json::OrderedJson::array({"Ann", "Bo"}));
    // The bare event's text above has the same 19 members, so setting the optional fields adds
    // none.
    EXPECT_EQ(j.size(), 19u);
  }
}

}  // namespace
}  // namespace vorbellix::calendar
