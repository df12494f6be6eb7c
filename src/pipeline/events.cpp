/*
 * Builds the JSON payloads of the pipeline's events and sends them through the shell. The emitters
 * share one send step, which refuses a malformed event name before the shell sees it. Ending a
 * dictation goes through the same path: the silenced output is restored first, then the idle state
 * is sent. Nothing is kept here between calls; what must be undone lies in the shared state.
 */
#include "pipeline/events.hpp"

#include "audio/output.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "pipeline/hover.hpp"
#include "pipeline/shared_state.hpp"
#include "platform/shell.hpp"

namespace vorbellix::pipeline {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib";

using core::json::Json;
using core::json::OrderedJson;

// An absent text becomes JSON null, so the key is present in the payload either way.
OrderedJson opt_text(const std::optional<std::string>& s) { return s ? OrderedJson(*s) : OrderedJson(nullptr); }

// The error covers the name only; emit reports nothing back, so success means the event was handed
// over.
EmitResult send(platform::Shell& app, std::string_view event, const OrderedJson& payload) {
  if (!valid_event_name(event)) return std::unexpected("invalid event name " + std::string(event));
  app.emit(event, payload);
  return {};
}

}  // namespace

OrderedJson state_payload_json(const StatePayload& p) {
  OrderedJson o = OrderedJson::object();
  o["session_id"] = p.session_id;
  o["state"] = std::string(state_name(p.state));
  o["mode_id"] = opt_text(p.mode_id);
  o["mode_name"] = opt_text(p.mode_name);
  return o;
}

OrderedJson error_payload_json(std::string_view code, std::string_view message,
                               const std::optional<std::string>& action) {
  OrderedJson o = OrderedJson::object();
  o["session_id"] = nullptr;
  o["code"] = std::string(code);
  o["message"] = std::string(message);
  o["action"] = opt_text(action);
  return o;
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

EmitResult emit_pipeline_state(platform::Shell& app, StatePayload payload) {
  return send(app, kStateEvent, state_payload_json(payload));
}

void emit_pipeline_error(platform::Shell& app, std::string_view code, std::string message,
                         std::optional<std::string> action) {
  core::log::info(kTarget, "error shown to the user [{}]: {}", code, message);
  // The watch is stopped before the event goes out, so it is already off when the page learns of
  // the error.
  start_hover_watch(app, false);
  (void)send(app, kErrorEvent, error_payload_json(code, message, action));
}

EmitResult emit_bool_event(platform::Shell& app, std::string_view event, bool value) {
  return send(app, event, OrderedJson(value));
}

EmitResult emit_json_event(platform::Shell& app, std::string_view event, const std::optional<std::string>& payload) {
  if (!payload) return send(app, event, OrderedJson(nullptr));
  // On text that doesn't parse, the macro returns the parser's message from this function and
  // nothing is sent.
  return send(app, event, VX_TRY_AS(core::json::parse_ordered(*payload), core::message_of));
}

void end_dictation(platform::Shell& app) {
  SharedState& state = shared_state(app);
  // The output comes back before the idle state is announced, so whoever reacts to idle finds the
  // sound already restored.
  audio::output::restore_output(state.press.output_duck, services(state)->output.get());
  (void)emit_pipeline_state(app, StatePayload{"", PipelineState::Idle, std::nullopt, std::nullopt});
}

}  // namespace vorbellix::pipeline
