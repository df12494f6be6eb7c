#pragma once
// What happens to a meeting after it stops: the finishing task (refinement, a title for an
// untitled meeting, names for the other side's numbered voices, the summary step, the final status,
// audio.wav or the folder's removal, the event), the summary step on its own, and the commands that
// write or put back a summary.
//
// The tasks run on the task runtime and take the meetings database only for short reads and
// writes, never across a model call; events go out after the lock is given back.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"
#include "meeting/lines/names.hpp"
#include "meeting/lines/speaker_names.hpp"
#include "meeting/session/own_names.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/store/rows.hpp"
#include "platform/shell.hpp"
#include "settings/settings.hpp"

namespace vorbellix::meeting {
struct MeetingState;
}

namespace vorbellix::meeting::session {
struct CallSpeakerLog;
}

namespace vorbellix::meeting::notes {

inline constexpr std::uint32_t kTitleAnswerTokens = 40;
inline constexpr std::uint32_t kNamingAnswerTokens = 160;
inline constexpr std::size_t kTitleChars = 120;

void finish_meeting(vorbellix::platform::Shell& app, MeetingState& meetings, const std::string& meeting_id,
                    const settings::Settings& settings, std::optional<std::string> failure,
                    std::shared_ptr<session::CallSpeakerLog> observations);

// The title in a model's answer: its first non-blank line without heading marks, a "Title:" label,
// quotes, asterisks and trailing full stops, at most 120 characters; empty for none.
std::string clean_title(std::string_view answer);

// What the naming answer may rename, and the lines the model was shown.
struct NamingContext {
  std::span<const std::string> labels;     // the numbered labels of the transcript
  std::span<const std::string> own_names;  // names that stand for the user
  std::span<const std::string> invitees;
  std::span<const std::string> sent_lines;
};
// The renames the answer's lines give that the transcript bears out (before ambiguous names are dropped).
std::vector<lines::SpeakerRename> read_naming_answer(std::string_view answer, const NamingContext& context);

// audio.wav of the folder's mic.pcm (left) and system.pcm (right), after the frames of an audio.wav
// already there; the spool files go once it is complete.
[[nodiscard]] std::expected<void, std::string> write_meeting_wav(const std::filesystem::path& folder);

}  // namespace vorbellix::meeting::notes

namespace vorbellix::meeting::notes {

// The summary step: the notes writer's summary and items stored, with the status "summarizing"
// while it runs and the template recorded; the failure text, or nothing.
[[nodiscard]] std::expected<void, std::string> run_summary(vorbellix::platform::Shell& app, ::vorbellix::meeting::MeetingState& meetings,
                                             const std::string& meeting_id,
                                             std::optional<std::string> template_id, const settings::Settings& settings);

}  // namespace vorbellix::meeting::notes

namespace vorbellix::meeting::notes {

// `summarize_meeting` {id, template?}: the summary step with the settings the meeting runs with.
[[nodiscard]] vorbellix::platform::PageAnswer summarize_meeting_command(vorbellix::platform::Shell& app, MeetingState& meetings,
                                                          const core::json::Json& args);
// `restore_meeting_summary` {id, summary, template, todos: [{title, owner?}]}: puts back a summary
// and its items as one save, records the template (null clears it) and sends the meeting.
[[nodiscard]] vorbellix::platform::PageAnswer restore_meeting_summary_command(vorbellix::platform::Shell& app, MeetingState& meetings,
                                                                const core::json::Json& args);

}  // namespace vorbellix::meeting::notes
