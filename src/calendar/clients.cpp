#include "calendar/clients.hpp"

#include <utility>

namespace vorbellix::calendar {

Clients::Clients(google::Context google_context, outlook::Context outlook_context,
                 std::shared_ptr<CalendarStore> desktop_store, LinkRules rules,
                 std::shared_ptr<const core::TimeZone> zone)
    : google(std::move(google_context), "GOOGLE_TOKENS", "GOOGLE_ACCOUNTS"),
      outlook(std::move(outlook_context), "OUTLOOK_TOKENS", "OUTLOOK_ACCOUNTS"),
      desktop(std::move(desktop_store)),
      link_rules(std::move(rules)),
      zone(std::move(zone)) {}

}  // namespace vorbellix::calendar
