#pragma once
// The calendar clients of one run: Google's and Outlook's (each its context, its access tokens in
// memory and its accounts' cached state), the desktop's calendar store, and the meeting link rules
// the readers of events go by. The application's state owns one; a test makes its own.
#include <memory>

#include "calendar/access.hpp"
#include "calendar/fields.hpp"
#include "calendar/google.hpp"
#include "calendar/outlook.hpp"
#include "core/clock.hpp"
#include "core/time_zone.hpp"

namespace vorbellix::calendar {

struct Clients {
  // Without a store the desktop's calendars are never decided; without rules no host counts as a
  // meeting service and no link has a code.
  // `zone` is the local zone all-day events and the coming days are read in, `clock` the one the
  // tokens' expiries, the lists' ages and the read windows go by: the application's.
  explicit Clients(google::Context google_context = {}, outlook::Context outlook_context = {},
                   std::shared_ptr<CalendarStore> desktop_store = nullptr, LinkRules rules = {},
                   std::shared_ptr<const core::TimeZone> zone = std::make_shared<core::SystemTimeZone>(),
                   std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>());
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  google::Provider google;     // GOOGLE_TOKENS, GOOGLE_ACCOUNTS
  outlook::Provider outlook;   // OUTLOOK_TOKENS, OUTLOOK_ACCOUNTS, OUTLOOK_REFRESH_LOCK
  DesktopCalendars desktop;
  const LinkRules link_rules;
  const std::shared_ptr<const core::TimeZone> zone;
  const std::shared_ptr<const core::Clock> clock;
};

}  // namespace vorbellix::calendar
