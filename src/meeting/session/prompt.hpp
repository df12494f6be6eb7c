#pragma once
// The questions a recording meeting puts to the user: the recording nears its length limit, notes
// have been taken for hours, the meeting has gone quiet, or it seems held in a language nobody
// expected. One question is pending at a time, whatever the meeting (`MeetingState::pending_prompt`,
// held only to put, take or copy the prompt); it goes to the pages as "meeting://prompt" and the
// user answers it with `answer_meeting_prompt`. Still-going and still-taking-notes questions carry a
// 30-second deadline, kept by the meeting state's timer (`MeetingState::timer`).
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "platform/shell.hpp"

namespace vorbellix::meeting {
struct MeetingState;
}

namespace vorbellix::meeting::session::prompt {

inline constexpr std::string_view kPromptLog = "vorbellix_lib::meeting::prompt";
inline constexpr std::int64_t kDeadlineMs = 30'000;
inline constexpr std::uint64_t kExtendMs = 1'800'000;

struct EndingSoon {
  std::uint32_t minutes_left = 0;
  bool operator==(const EndingSoon&) const = default;
};
struct StillGoing {
  std::int64_t deadline_ms = 0;  // Unix ms
  bool operator==(const StillGoing&) const = default;
};
struct StillTakingNotes {
  std::uint32_t hours = 0;
  std::int64_t deadline_ms = 0;
  bool operator==(const StillTakingNotes&) const = default;
};
struct Language {
  std::string language;
  bool operator==(const Language&) const = default;
};
using PromptKind = std::variant<EndingSoon, StillGoing, StillTakingNotes, Language>;

struct MeetingPrompt {
  std::uint64_t id = 0;
  std::string meeting_id;
  PromptKind kind;
  bool operator==(const MeetingPrompt&) const = default;
};

// {"id","meeting_id","kind", then the kind's own fields}.
core::json::OrderedJson prompt_json(const MeetingPrompt& prompt);
// `StillTakingNotes { hours: 2, deadline_ms: 5 }`, `Language { language: "eo" }`.
std::string kind_log_text(const PromptKind& kind);
// "meeting://prompt" with the prompt, or with null.
void emit_prompt(vorbellix::platform::Shell& app, const std::optional<MeetingPrompt>& prompt);

// Makes the question pending (replacing any), shows it and, for the kinds with a deadline, starts
// the deadline's wait.
void ask_prompt(vorbellix::platform::Shell& app, MeetingState& meetings, std::string_view meeting_id, PromptKind kind);
// The pending prompt when its id is `id`; the slot is emptied only then.
std::optional<MeetingPrompt> take_pending_prompt(MeetingState& meetings, std::uint64_t id);
// A copy of the pending prompt; none when the slot is empty or its lock poisoned.
std::optional<MeetingPrompt> pending_prompt(MeetingState& meetings);
// At a meeting's end: its pending prompt goes and the pages hide it; another meeting's stays.
void clear_meeting_prompt(vorbellix::platform::Shell& app, MeetingState& meetings, std::string_view meeting_id);
// What the deadline's wait does when it ends (public so the wait can be driven by hand).
void prompt_deadline(vorbellix::platform::Shell& app, MeetingState& meetings, const MeetingPrompt& prompt);

// "keep", "stop", "dismiss" or "extend" for the pending prompt `id`.
[[nodiscard]] std::expected<void, std::string> answer_prompt(vorbellix::platform::Shell& app, MeetingState& meetings,
                                                             std::uint64_t id, std::string_view choice);

// The languages that never lead to a question.
bool is_unprompted_language(std::string_view code);

// The language watch of one recording meeting: the languages of its last six lines of three or
// more words, and the languages already asked about. Safe from several threads.
class LanguageWatch {
 public:
  // The language to ask about now, if this line makes one stand out.
  std::optional<std::string> observe(const std::optional<std::string>& language, std::string_view text);

 private:
  std::mutex m_;
  std::vector<std::string> recent_;  // oldest first, at most 6
  std::vector<std::string> asked_;
};

}  // namespace vorbellix::meeting::session::prompt
