#pragma once
// The standard reason phrases of HTTP status codes, for messages that show a status the way a
// server's status line does ("404 Not Found").
#include <string>
#include <string_view>

namespace vorbellix::net {

// The phrase, or "" for a code without a standard one.
std::string_view reason_phrase(int status);
// "404 Not Found"; just the number when the code has no standard phrase.
std::string status_text(int status);

}  // namespace vorbellix::net
