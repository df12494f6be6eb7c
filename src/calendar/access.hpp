#pragma once
// Access to the desktop's own calendars: the store's authorisation for events, its display texts,
// and the request for full access, whose answer comes through a completion that the store may call
// on any thread, once or never.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorbellix::calendar {

enum class AccessState { NotDetermined, Restricted, Denied, Granted, WriteOnly };

// "NotDetermined", "Restricted", "Denied", "Granted", "WriteOnly".
std::string_view access_state_text(AccessState state);
// The store's status number: 1 restricted, 2 denied, 3 full access, 4 write only; 0 and anything
// else not determined.
AccessState access_state_from_status(long status);

inline constexpr std::string_view kDroppedText =
    "the desktop calendar store dropped the access request without answering";

// The completion of an access request: granted, or not with the store's error text when it gave one.
using AccessCompletion = std::function<void(bool granted, std::optional<std::string> error)>;

class CalendarStore {
 public:
  virtual ~CalendarStore() = default;
  virtual AccessState status() = 0;
  // Asks for full access to events; the store calls (or drops) the completion when it knows.
  virtual void request_full_access(AccessCompletion done) = 0;
};

// The desktop's calendar store. This build reads no desktop calendar yet: its status stays not
// determined and it refuses every request.
std::shared_ptr<CalendarStore> desktop_calendar_store();

// Asks the store for full access and waits for its answer: granted or refused, or the store's
// error text; a completion dropped unanswered gives kDroppedText.
[[nodiscard]] std::expected<bool, std::string> request_access(CalendarStore& store);

}  // namespace vorbellix::calendar
