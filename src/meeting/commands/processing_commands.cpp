// The processing commands: questions, model readiness, refinement, re-runs and live translation.
#include "meeting/commands/processing_commands.hpp"

#include "core/args.hpp"
#include "core/try.hpp"
#include "meeting/commands/meetings.hpp"
#include "meeting/import/reprocess.hpp"
#include "meeting/session/prompt.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/startup_recovery.hpp"
#include "meeting/session/state.hpp"
#include "meeting/store/rows.hpp"
#include "meeting/translate/translate.hpp"
#include "models/registry.hpp"

namespace vorbellix::meeting::commands {

namespace {

// The shared answer of commands that have nothing to report: success without a value. Failures go
// back as error text instead.
PageAnswer processing_null() { return vorbellix::platform::JsonText{"null"}; }
PageAnswer processing_json(const core::json::OrderedJson& j) { return vorbellix::platform::JsonText{j.dump()}; }

}  // namespace

PageAnswer meeting_prompt_command(MeetingState& meetings) {
  const auto pending = session::prompt::pending_prompt(meetings);
  if (!pending) return processing_null();
  return processing_json(session::prompt::prompt_json(*pending));
}

// Both arguments are read before the prompt is touched, so a malformed call leaves the pending
// question as it was. A refusal by answer_prompt reaches the page as its own text.
PageAnswer answer_meeting_prompt_command(vorbellix::platform::Shell& app, MeetingState& meetings, const core::json::Json& a) {
  constexpr std::string_view name = "answer_meeting_prompt";
  auto id = VX_TRY(core::args::required<std::uint64_t>(name, a, "id", core::json::read_u64));
  auto choice = VX_TRY(core::args::required_string(name, a, "choice"));
  VX_TRY(session::prompt::answer_prompt(app, meetings, id, choice));
  return processing_null();
}

PageAnswer voice_model_ready_command() {
  return processing_json(core::json::OrderedJson(models::registry::is_downloaded(models::registry::voice_model())));
}

// One missing model settles the answer and ends the loop; an empty list of models would count as
// ready.
PageAnswer refine_models_ready_command() {
  bool ready = true;
  // The voice model is looked at only when the segmentation model is there.
  for (const auto& model : models::registry::refine_models()) {
    if (!models::registry::is_downloaded(model)) {
      ready = false;
      break;
    }
  }
  return processing_json(core::json::OrderedJson(ready));
}

PageAnswer meeting_refining_command(Meetings& meetings) {
  // The first star reaches the guard, the second the optional id and the third the id itself. The
  // guard stays held until the id is copied into the answer, so it cannot change halfway. A lock
  // that could not be had is answered like no refinement, with null.
  auto g = meetings.refine.refining_id.lock();
  if (!g || !**g) return processing_null();
  return processing_json(core::json::OrderedJson(***g));
}

PageAnswer retranscribe_meeting_command(vorbellix::platform::Shell& app, MeetingState& meetings, const core::json::Json& a) {
  auto id = VX_TRY(core::args::required_string("retranscribe_meeting", a, "id"));
  // The settings are fetched at the time of the call, so a re-run follows the current ones and not
  // those the meeting was recorded with.
  VX_TRY(importer::rerun_post_meeting(app, meetings, id, session::services(meetings)->effects->settings()));
  return processing_null();
}

PageAnswer retry_line_translation_command(MeetingState& meetings, const core::json::Json& a) {
  constexpr std::string_view name = "retry_line_translation";
  auto meeting_id = VX_TRY(core::args::required_string(name, a, "meetingId"));
  // The source is read by hand because it needs its own conversion. A missing key and an unknown
  // value fail at different steps, but both are worded as invalid arguments naming "source".
  const core::json::Json* raw_source = core::args::member(a, "source");
  if (!raw_source) return std::unexpected(core::args::invalid_args_text(name, "source", core::args::missing_key_text(name, "source")));
  const auto source = VX_TRY_AS(store::segment_source_from_json(*raw_source),
                                [&](const std::string& why) { return core::args::invalid_args_text(name, "source", why); });
  auto start = VX_TRY(core::args::required_i64(name, a, "startMs"));
  // The line is identified by its start time and source together. A null answer means the worker
  // took the job, not that the translation is done; a job it does not take becomes the "not
  // recording" text.
  if (!translate::submit_line(meetings.translation_worker, meeting_id, translate::RetryJob{{start, source}}))
    return std::unexpected(std::string(translate::kNotRecording));
  return processing_null();
}

PageAnswer set_live_translation_target_command(MeetingState& meetings, const TargetServices& services,
                                               const core::json::Json& a) {
  constexpr std::string_view name = "set_live_translation_target";
  auto meeting_id = VX_TRY(core::args::required_string(name, a, "meetingId"));
  // The target may be left out, and is then handed on as an empty optional for
  // set_live_translation_target to interpret.
  auto target = VX_TRY(core::args::optional_string(name, a, "target"));
  VX_TRY(set_live_translation_target(meetings, services, meeting_id, target));
  return processing_null();
}

}  // namespace vorbellix::meeting::commands
