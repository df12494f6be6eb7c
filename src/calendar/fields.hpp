#pragma once
// Texts found in calendar events: the first meeting link of a free text and the address of a
// mailto link. Which hosts are meeting services, and a link's meeting code, are the meeting
// module's knowledge; it lends them to the calendar clients when they are made (`LinkRules`).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "front_app/browser.hpp"

namespace vorbellix::calendar {

struct LinkRules {
  // The link is on a known meeting service.
  std::function<bool(const front_app::MeetingLink&)> names_platform;
  // The Zoom number or Google Meet code of a link text.
  std::function<std::optional<std::string>(std::string_view)> meeting_code;
};

}  // namespace vorbellix::calendar

namespace vorbellix::calendar::fields {

// The first https meeting link of the text that the rules name a meeting service, its case kept,
// trailing punctuation stripped.
std::optional<std::string> conference_url(std::string_view text, const LinkRules& rules);
// The address of a "mailto:" link (any case), "%40" read as "@", trimmed; none when empty.
std::optional<std::string> email_from_mailto(std::string_view text);

}  // namespace vorbellix::calendar::fields
