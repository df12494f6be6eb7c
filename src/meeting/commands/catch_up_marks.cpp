/*
 * Keeps one time per meeting id in a plain vector under a mutex, searched from the front; set
 * overwrites a known id's time, so an id never appears twice.
 */
#include "meeting/commands/catch_up_marks.hpp"

namespace vorbellix::meeting {

std::optional<std::int64_t> CatchUpMarks::get(std::string_view meeting_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, at] : marks_)
    if (id == meeting_id) return at;
  return std::nullopt;
}

void CatchUpMarks::set(std::string_view meeting_id, std::int64_t start_ms) {
  std::lock_guard lock(mutex_);
  for (auto& [id, at] : marks_) {
    if (id == meeting_id) {
      at = start_ms;
      return;
    }
  }
  marks_.emplace_back(std::string(meeting_id), start_ms);
}

}  // namespace vorbellix::meeting
