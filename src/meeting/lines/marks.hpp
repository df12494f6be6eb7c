#pragma once
// The user's marks: lines of their own speaker whose text begins with the flag.
#include <string_view>

#include "meeting/store/rows.hpp"

namespace vorbellix::meeting::lines {

// The speaker of the user's marks; their rows never join anything.
inline constexpr std::string_view kMarkSpeaker = "Vorbellix";
inline constexpr std::string_view kMarkFlag = "\u2691";

inline bool is_mark(const store::Segment& line) { return line.speaker == kMarkSpeaker && line.text.starts_with(kMarkFlag); }

}  // namespace vorbellix::meeting::lines
