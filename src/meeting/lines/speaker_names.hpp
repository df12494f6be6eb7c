#pragma once
// Speaker names from the call window: which participant the meeting application showed as speaking
// during a turn, which name dominates a voice cluster, and the final labels of a list of turns.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorbellix::meeting::lines {

// One look at the call window: the participants marked as speaking, sorted, without duplicates
// and without the user's own names (empty: nobody).
struct SpeakerReading {
  std::int64_t meeting_ms = 0;  // on the meeting's clock
  std::vector<std::string> names;
  bool operator==(const SpeakerReading&) const = default;
};
using CallWindowObservation = SpeakerReading;

using NameTally = std::map<std::string, std::uint32_t, std::less<>>;

inline constexpr std::int64_t kSpanLeadMs = 1500;

// The one name shown speaking through most of [start − 1500 ms, end], or none.
std::optional<std::string> speaker_for_span(std::span<const CallWindowObservation> observations,
                                            std::int64_t start_ms, std::int64_t end_ms);
// The name holding at least 3 counts and 60 % of the tally, or none.
std::optional<std::string_view> top_tallied_name(const NameTally& tally);
// The label of every position below the shorter list's length: its window name, else its cluster's
// dominant name, else "Speaker {cluster + 1}" when several clusters occur, else "Them".
std::vector<std::string> label_turns(std::span<const std::optional<std::size_t>> assignments,
                                     std::span<const std::optional<std::string>> names);

}  // namespace vorbellix::meeting::lines
