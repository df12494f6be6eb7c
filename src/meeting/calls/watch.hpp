#pragma once
// Meeting reminders: the body of the thread "meeting-reminders". Every 15 seconds it reads the
// calendars and, for each event that starts within the reminder lead time, tells the web front end
// once ("meeting://reminder") and opens the reminder card on the bar. No reminders while a meeting
// is being recorded.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "settings/settings.hpp"

namespace vorbellix::meeting::calls::watch {

inline constexpr std::chrono::seconds kPassSpacing{15};

// What a pass reads of one calendar event; `json` is the event's JSON form.
struct ReminderEvent {
  std::string id;
  std::int64_t start_ms = 0;
  bool all_day = false;
  std::optional<std::string> self_status;
  bool joinable = false;  // the event has a meeting link
  core::json::OrderedJson json;
};

struct ReminderServices {
  std::function<settings::Settings()> settings;
  // The desktop calendar store's access state as its text ("NotDetermined", "Granted", …).
  std::function<std::string()> access;
  // Asks for calendar access and waits for the answer: granted or refused, or the error's text.
  std::function<std::expected<bool, std::string>()> request_access;
  std::function<std::vector<ReminderEvent>(const settings::Notetaker&, std::int64_t from_ms, std::int64_t to_ms)> events;
  std::function<bool()> meeting_running;
  std::function<void(const core::json::OrderedJson& payload)> send_reminder;
  // Raises the bar's card flag and shows the card look.
  std::function<void()> open_card;
  std::function<std::int64_t()> now_ms;
  // Sleeps; false once the thread is to end.
  std::function<bool(std::chrono::milliseconds)> sleep;
};

// The loop's own state: the ids already reminded (never pruned) and the last state line logged.
class Reminders {
 public:
  explicit Reminders(ReminderServices services) : svc_(std::move(services)) {}
  // The start: asks for calendar access once when the desktop calendars are on and access was
  // never decided.
  void start();
  // One pass of the loop, without its sleep.
  void pass();

 private:
  ReminderServices svc_;
  std::set<std::string> reminded_;
  std::optional<std::string> last_line_;
};

// "{lead}; desktop calendar {on|off} ({access}); {n} Google calendar(s)".
std::string state_line(const settings::Notetaker& notetaker, std::string_view access);

// The start, then a pass every 15 seconds until the sleep says to end.
void remind(ReminderServices services);
void reminder_thread_main(ReminderServices services);

}  // namespace vorbellix::meeting::calls::watch
