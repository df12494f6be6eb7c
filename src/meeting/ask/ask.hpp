#pragma once
// Questions about meetings in a chat thread (one meeting, one project, or all meetings within an
// optional time window) and the two quick actions of a live meeting (catch up, questions to ask).
// Both store the user's turn and the model's answer as chat rows and stream the answer to the
// pages while it is written; the database lock is never held while the model or the calendars work.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_fwd.hpp"
#include "core/time_zone.hpp"
#include "meeting/ask/chat.hpp"
#include "meeting/ask/projects.hpp"
#include "meeting/commands/catch_up_marks.hpp"
#include "meeting/session/state.hpp"
#include "meeting/store/rows.hpp"
#include "platform/shell.hpp"

namespace vorbellix::meeting::ask {

inline constexpr std::size_t kAskBudget = 12'000;
inline constexpr std::size_t kLocalAskBudget = 1'300;
inline constexpr std::size_t kFoundMeetings = 6;
inline constexpr std::size_t kHistoryTurns = 6;
inline constexpr std::size_t kHeaderWords = 150;
inline constexpr std::size_t kHeaderTodos = 20;
inline constexpr std::size_t kCalendarLines = 8;
inline constexpr std::size_t kNothingNewWords = 6;
inline constexpr std::size_t kQuickWords = 400;

extern const std::string_view kMeetingPrompt;
extern const std::string_view kMeetingsPrompt;
extern const std::string_view kProjectPrompt;
extern const std::string_view kMissedPrompt;
extern const std::string_view kQuestionsPrompt;

struct FoundMeeting {
  store::MeetingDetail detail;
  std::optional<store::SearchHit> hit;
};

struct AskContext {
  std::string_view system_prompt;
  std::string context;
};

// "Earlier in this chat:\n" and the last six turns, or nothing for a new thread.
std::string history_text(std::span<const ChatMessage> earlier);
// The system prompt, a blank line and the sentence on the answer's language.
std::string answer_language_rule(std::string_view system_prompt, std::string_view question);
// "- line" for the first eight upcoming lines, then "- title" (" (recurring)" for a series) of each
// tie with a title.
std::vector<std::string> calendar_lines(std::span<const std::string> upcoming, std::span<const commands::ProjectEvent> events);
// The search hits for the question (within the candidates when there are some), else the newest
// meetings or the first candidates; at most six.
std::vector<FoundMeeting> find_meetings(store::MeetingDb& db, std::string_view question,
                                        const std::optional<std::vector<std::string>>& candidates,
                                        std::optional<std::string_view> project_id);
// The system prompt and context for the meetings of a project or of no particular project in the
// window. The caller holds the database.
[[nodiscard]] std::expected<AskContext, std::string> ask_context(store::MeetingDb& db, std::string_view question,
                                                                 const std::optional<std::string>& project_id,
                                                                 std::optional<std::int64_t> since,
                                                                 std::optional<std::int64_t> until,
                                                                 std::span<const std::string> upcoming, std::size_t budget,
                                                                 const core::TimeZone& zone);
// The first `n` words of the text (runs between white space) joined by single spaces.
std::string first_words(std::string_view text, std::size_t n);

// `ask_meetings` {question, meetingId?, projectId?, since?, until?}: the stored answer.
[[nodiscard]] PageAnswer ask_meetings_command(vorbellix::platform::Shell& app, MeetingState& meetings, const core::json::Json& args);

// The newest lines within 400 words, the newest always kept, in transcript order.
std::vector<std::string> newest_lines(std::span<const std::string> lines, std::size_t words);

// `meeting_quick_action` {meetingId, action, label, nothingNew}: the stored answer.
// A catch-up starts after the meeting's mark in `marks` and moves it to the meeting's last line.
[[nodiscard]] PageAnswer meeting_quick_action_command(vorbellix::platform::Shell& app, MeetingState& meetings,
                                                      CatchUpMarks& marks, const core::json::Json& args);

}  // namespace vorbellix::meeting::ask
