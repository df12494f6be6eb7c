#include "calendar/access.hpp"

#include <future>
#include <mutex>
#include <vector>

namespace vorbellix::calendar {

namespace {

using Answer = std::expected<bool, std::string>;

// The sending end of the one answer: the first call answers, and one that goes away unanswered
// answers that the request was dropped.
class Sender {
 public:
  explicit Sender(std::promise<Answer> p) : promise_(std::move(p)) {}
  // Does nothing after a real answer, since send keeps the first; otherwise it wakes the waiting
  // caller with an error.
  ~Sender() { send(std::unexpected(std::string(kDroppedText))); }
  void send(Answer a) {
    std::lock_guard<std::mutex> l(m_);
    // A second set_value on the same promise would throw.
    if (sent_) return;
    sent_ = true;
    promise_.set_value(std::move(a));
  }

 private:
  std::mutex m_;
  bool sent_ = false;
  std::promise<Answer> promise_;
};

class NoDesktopStore final : public CalendarStore {
 public:
  AccessState status() override { return AccessState::NotDetermined; }
  void request_full_access(AccessCompletion done) override { done(false, std::nullopt); }
  std::vector<platform::SystemCalendarInfo> calendars() override { return {}; }
  std::vector<platform::SystemEvent> events(std::int64_t, std::int64_t) override { return {}; }
};

}  // namespace

std::string_view access_state_text(AccessState state) {
  switch (state) {
    case AccessState::NotDetermined: return "NotDetermined";
    case AccessState::Restricted: return "Restricted";
    case AccessState::Denied: return "Denied";
    case AccessState::Granted: return "Granted";
    case AccessState::WriteOnly: return "WriteOnly";
  }
  return "NotDetermined";
}

AccessState access_state_from_status(long status) {
  switch (status) {
    case 1: return AccessState::Restricted;
    case 2: return AccessState::Denied;
    case 3: return AccessState::Granted;
    case 4: return AccessState::WriteOnly;
    default: return AccessState::NotDetermined;
  }
}

DesktopCalendars::DesktopCalendars(std::shared_ptr<CalendarStore> store)
    : store_(store ? std::move(store) : std::make_shared<NoDesktopStore>()) {}

void DesktopCalendars::with_event_store(const std::function<void(CalendarStore&)>& action) {
  // The mutex is not recursive, so an action must not call with_event_store on the same object.
  std::lock_guard<std::mutex> l(read_mutex_);
  action(*store_);
}

Answer request_access(CalendarStore& store) {
  std::promise<Answer> promise;
  auto answer = promise.get_future();
  {
    // Copies of the callback share this one Sender. The inner scope drops the local reference
    // before the wait below; were it kept, a dropped callback would never run the destructor and
    // get would block forever.
    auto sender = std::make_shared<Sender>(std::move(promise));
    store.request_full_access([sender](bool granted, std::optional<std::string> error) {
      // Error text counts only with a refusal; a refusal without text is a plain false.
      if (!granted && error) sender->send(std::unexpected(std::move(*error)));
      else sender->send(granted);
    });
  }
  return answer.get();
}

}  // namespace vorbellix::calendar
