#include "pipeline/key_down.hpp"

#include "core/log.hpp"
#include "pipeline/auto_route.hpp"
#include "pipeline/route.hpp"
#include "pipeline/shared_state.hpp"

namespace vorbellix::pipeline {

namespace {
constexpr std::string_view kTarget = "vorbellix_lib";
}  // namespace

void prepare_speech_at_key_down(const KeyDownJob& job) {
  SharedState& state = shared_state(*job.app);
  const EffectiveSettings effective = effective_settings(settings_snapshot(state));
  const std::optional<SpeechRoute> route = plan_speech_route(state, effective.settings);
  if (!route) return;
  const Services svc = services(state);
  if (svc.keep_primary_engine) svc.keep_primary_engine(route->auto_route);

  // The language the route decides before any speech is heard: the mode's or the settings' fixed
  // language, else the signals noted for this dictation.
  session::TranscriptionRequest request;
  request.engine_mode = session::AutoRouting{effective.settings.stt.auto_detect};
  request.candidate_languages = route->languages();
  request.language_signals = {route->previous_language, route->keyboard_language, std::nullopt};
  request.route_hint = route->dictation_language;
  request.settings = &effective.settings;
  if (job.mode) request.mode_language = job.mode->language;
  const std::string language = session::primary_language(session::route_for_dictation(request, std::nullopt, 0));

  if (!svc.warm_language_engine) return;
  const auto [choice, loaded] = svc.warm_language_engine(route->auto_route, language);
  if (loaded && choice) core::log::info(kTarget, "key-down: {} expected, {} loaded for it", language, stt::engine_choice_id(*choice));
}

}  // namespace vorbellix::pipeline
