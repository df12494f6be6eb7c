#pragma once
// The meetings as a language model reads them inside a prompt: the meetings that matter for a
// request, each meeting as a compact block (heading, the user's notes, the summary, the action
// items and the transcript lines nearest the request within a word budget), the current local date
// and the rule on the answer's language. Everything but the picking of meetings is a pure function.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/regex.hpp"
#include "core/time_zone.hpp"
#include "meeting/store/rows.hpp"
#include "meeting/store/session_db.hpp"

namespace vorbellix::meeting::lines {

inline constexpr std::string_view kAskLog = "vorbellix_lib::meeting::ask";
inline constexpr std::size_t kRelevantMeetings = 8;

// A meeting id in an answer, with the white space before it and its parentheses; compiled once.
// None only if the fixed pattern failed to compile.
const core::regex::Pattern* citation_pattern();

// The request's keywords: its pieces between characters that are neither letters nor digits, in
// full Unicode lower case, each of at least three characters, in order (repeats kept).
std::vector<std::string> keywords(std::string_view request);

// The transcript lines to keep within `budget` words, in transcript order: all of them when they
// fit; else the lines around keyword hits first, then the rest from the start, each line that
// still fits.
std::vector<std::string> relevant_excerpts(std::span<const std::string> lines, std::string_view request,
                                           std::size_t budget);

// The time in the zone by the format ("%Y-%m-%d %H:%M"); empty for a time no four-digit
// year holds.
std::string local_time_text(std::int64_t unix_ms, const char* format, const core::TimeZone& zone);

// "Today is 2026-03-05 (Thursday), local time 14:07." (now on `clock`)
std::string today_line(const core::TimeZone& zone, const core::Clock& clock);
// "## title", "id: ", "started: " and, with attendees, "attendees: ", each ended by a line feed.
std::string meeting_heading(const store::MeetingDetail& meeting, const core::TimeZone& zone);
// The heading, then the notes, the summary, the action items and the transcript lines within the
// budget (notes and summary count against it).
std::string meeting_context(const store::MeetingDetail& meeting, std::string_view request, std::size_t budget,
                            const core::TimeZone& zone);
// The whole user message: today's line, the meetings, the request and the answer-language rule.
std::string meetings_section(std::string_view request, const std::optional<std::string>& language,
                             std::string_view blocks, const core::TimeZone& zone, const core::Clock& clock);

// At most eight meetings, newest first: the search hits for the request topped up with the newest
// meetings. Failures only leave meetings out. The caller holds the database.
std::vector<store::MeetingDetail> find_relevant_meetings(store::MeetingDb& db, std::string_view request);

// The dictation assistant's user message from the stored meetings: the relevant meetings (at most
// `max_meetings` of them, 0: all eight), each within an equal share of `budget`; none when there
// are no meetings; the database's error text when it cannot be opened.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> assistant_prompt(store::MeetingDbCell& cell,
                                                                                      std::string_view request,
                                                                                      const std::optional<std::string>& language,
                                                                                      std::size_t max_meetings, std::size_t budget,
                                                                                      const core::TimeZone& zone,
                                                                                      const core::Clock& clock);

}  // namespace vorbellix::meeting::lines
