#pragma once
// A stored transcript as turns: consecutive rows of one voice joined, a turn kept to about half a
// minute and cut at a sentence end where it can be, short interjections bridged, and one prompt
// line per turn. Pure functions over rows in time order.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/lines/marks.hpp"
#include "meeting/store/rows.hpp"

namespace vorbellix::meeting::lines {

inline constexpr std::int64_t kJoinGapMs = 2000;
inline constexpr std::int64_t kTurnSpanMs = 30'000;
inline constexpr std::size_t kInterjectionWords = 3;

// Rows of one speaker and source with gaps of at most 2 s become turns of at most 30 s (a longer
// single row stays whole), each cut after its last row that ends a sentence when it has to be cut.
std::vector<store::Segment> merge_turns(std::span<const store::Segment> segments);
// The merged turns with a speaker's turn carried across another speaker's interjection of at most
// three words.
std::vector<store::Segment> compact_turns(std::span<const store::Segment> segments);
// "[MM:SS] Speaker: text" (H:MM:SS from an hour on) for every compacted turn, marks left out.
std::vector<std::string> transcript_lines(std::span<const store::Segment> segments);
// The meeting-clock time as MM:SS, or H:MM:SS from an hour on; a negative time counts as 0.
std::string clock_time(std::int64_t ms);
// Whether the text, closing quotes and brackets passed over, ends in a sentence mark.
bool ends_sentence(std::string_view text);

}  // namespace vorbellix::meeting::lines
