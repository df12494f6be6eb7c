#pragma once
// What the web front end learns of the pipeline: "pipeline://state" (the state the bar shows),
// "pipeline://error" (a failure the user sees, with an optional button label) and
// "pipeline://preparing" (the speech model is still loading), sent to every web view; and the
// shared end of a dictation.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_fwd.hpp"
#include "pipeline/state.hpp"

namespace vorbellix::platform {
class Shell;
}

namespace vorbellix::pipeline {

inline constexpr std::string_view kStateEvent = "pipeline://state";
inline constexpr std::string_view kErrorEvent = "pipeline://error";
inline constexpr std::string_view kPreparingEvent = "pipeline://preparing";

struct StatePayload {
  std::string session_id;  // every sender passes the empty string
  PipelineState state = PipelineState::Idle;
  std::optional<std::string> mode_id;
  std::optional<std::string> mode_name;
};

// {"session_id", "state", "mode_id", "mode_name"}.
core::json::OrderedJson state_payload_json(const StatePayload& payload);
// {"session_id": null, "code", "message", "action"}.
core::json::OrderedJson error_payload_json(std::string_view code, std::string_view message,
                                    const std::optional<std::string>& action);

// Event names are non-empty runs of ASCII letters, digits and "-", "/", ":", "_".
bool valid_event_name(std::string_view name);

using EmitResult = std::expected<void, std::string>;

[[nodiscard]] EmitResult emit_pipeline_state(platform::Shell& app, StatePayload payload);
// Logs "error shown to the user [{code}]: {message}", switches the bar's hover watch off and
// sends "pipeline://error"; a failure to send is dropped.
void emit_pipeline_error(platform::Shell& app, std::string_view code, std::string message,
                         std::optional<std::string> action);
[[nodiscard]] EmitResult emit_bool_event(platform::Shell& app, std::string_view event, bool value);
// Sends an event whose payload was serialised elsewhere; none sends JSON null. A payload that is
// not JSON is refused like an invalid event name.
[[nodiscard]] EmitResult emit_json_event(platform::Shell& app, std::string_view event, const std::optional<std::string>& payload);

// Restores the output the dictation silenced and sends the idle state. Callers follow it with
// refresh_bar in look 0.
void end_dictation(platform::Shell& app);

}  // namespace vorbellix::pipeline
