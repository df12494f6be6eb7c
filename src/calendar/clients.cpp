/*
 * Builds the calendar clients of a run from their parts, giving both providers the same clock that
 * the struct keeps.
 */
#include "calendar/clients.hpp"

#include <utility>

namespace vorbellix::calendar {

// The clock is copied into both providers and moved only into the last member, so it is still set
// when they take it.
Clients::Clients(google::Context google_context, outlook::Context outlook_context,
                 std::shared_ptr<CalendarStore> desktop_store, LinkRules rules,
                 std::shared_ptr<const core::TimeZone> zone, std::shared_ptr<const core::Clock> clock)
    : google(std::move(google_context), "GOOGLE_TOKENS", "GOOGLE_ACCOUNTS", clock),
      outlook(std::move(outlook_context), "OUTLOOK_TOKENS", "OUTLOOK_ACCOUNTS", clock),
      desktop(std::move(desktop_store)),
      link_rules(std::move(rules)),
      zone(std::move(zone)),
      clock(std::move(clock)) {}

}  // namespace vorbellix::calendar
