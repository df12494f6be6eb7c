#pragma once
// UTF-8 repair for bytes that come from outside (network streams, browser requests).
#include <string>
#include <string_view>

namespace vorbellix::core::utf8 {

// The bytes read as UTF-8, each maximal invalid subsequence replaced by U+FFFD (the WHATWG and
// Unicode practice, so "\xF0\x9F\x98" followed by "A" gives one U+FFFD and then "A").
std::string lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool valid(std::string_view bytes);

}  // namespace vorbellix::core::utf8
