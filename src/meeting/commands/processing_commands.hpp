#pragma once
// The commands around a meeting's processing: the pending question and its answers, the speaker
// models' readiness, the meeting being refined, a stopped meeting transcribed again, and live
// translation's retry and target. Arguments arrive as one JSON object with camelCase keys.
#include "core/json.hpp"
#include "meeting/commands/translation_target.hpp"
#include "platform/shell.hpp"

namespace vorbellix::meeting {
struct MeetingState;
struct Meetings;
}

namespace vorbellix::meeting::commands {

using vorbellix::platform::PageAnswer;

// The pending question's JSON, or null.
[[nodiscard]] PageAnswer meeting_prompt_command(MeetingState& meetings);
// {id, choice}: "keep", "stop", "dismiss" or "extend".
[[nodiscard]] PageAnswer answer_meeting_prompt_command(vorbellix::platform::Shell& app, MeetingState& meetings, const core::json::Json& args);
[[nodiscard]] PageAnswer voice_model_ready_command();
[[nodiscard]] PageAnswer refine_models_ready_command();
[[nodiscard]] PageAnswer meeting_refining_command(Meetings& meetings);
// {id}: the stopped meeting re-processed from its audio; waits for it.
[[nodiscard]] PageAnswer retranscribe_meeting_command(vorbellix::platform::Shell& app, MeetingState& meetings, const core::json::Json& args);
// {meetingId, source, startMs}
[[nodiscard]] PageAnswer retry_line_translation_command(MeetingState& meetings, const core::json::Json& args);
// {meetingId, target}
[[nodiscard]] PageAnswer set_live_translation_target_command(MeetingState& meetings, const TargetServices& services,
                                                             const core::json::Json& args);

}  // namespace vorbellix::meeting::commands
