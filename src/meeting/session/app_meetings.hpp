#pragma once
// The name the session's functions take the application's meeting state by, and the session's log
// target. The state itself is in state.hpp.
#include <string_view>

namespace vorbellix::meeting {
struct MeetingState;
}

namespace vorbellix::meeting::session {

inline constexpr std::string_view kLogTarget = "vorbellix_lib::meeting::session";

using AppMeetings = ::vorbellix::meeting::MeetingState;

}  // namespace vorbellix::meeting::session
