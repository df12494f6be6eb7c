#pragma once
// The other side's voice labels at stop.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/session/app_meetings.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/store/store.hpp"

namespace vorbellix::meeting::session {

enum class RowTable : std::uint8_t { Segments, Todos };
std::optional<std::size_t> nearest_speaker(const std::vector<std::vector<float>>& centroids, std::span<const float> embedding);
// One name per line: a prior name kept, else the most frequent name of the line's speaker when it is
// carried by more than 2 lines and 60 % of that speaker's named lines, else "Speaker {n+1}" with more
// than one speaker, else "Them".
std::vector<std::string> carry_over_speaker_names(const std::vector<std::optional<std::size_t>>& numbers,
                                                  const std::vector<std::optional<std::string>>& prior);
void apply_voice_labels(AppMeetings& meetings, std::string_view meeting_id, const std::vector<LineVoice>& lines);
[[nodiscard]] store::Result<void> set_segment_speaker(store::MeetingDb& db, std::int64_t id, std::string_view name);
void touch_meeting_of_row(store::MeetingDb& db, RowTable table, std::int64_t id);
std::optional<std::string> meeting_id_of_row(store::MeetingDb& db, RowTable table, std::int64_t id);

}  // namespace vorbellix::meeting::session
