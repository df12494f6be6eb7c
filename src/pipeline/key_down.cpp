#include "pipeline/internal/key_down.hpp"

#include "core/log.hpp"
#include "pipeline/internal/auto_route.hpp"
#include "pipeline/route.hpp"
#include "pipeline/shared_state.hpp"

namespace vorbellix::pipeline {

namespace {
constexpr std::string_view kTarget = "vorbellix_lib";
}  // namespace

void prepare_speech_at_key_down(const KeyDownJob& job) {
  SharedState& state = *job.state;
  const EffectiveSettings effective = effective_settings(state.speech.keys, settings_snapshot(state));
  const std::optional<SpeechRoute> route = plan_speech_route(state, effective.settings);
  if (!route) return;
  const auto held = services(state);
  const Services& svc = *held;
  if (svc.keep_primary_engine) (void)svc.keep_primary_engine(route->auto_route);

  // The language the route decides before any speech is heard: the mode's or the settings' fixed
  // language, else the signals noted for this dictation.
  const session::TranscriptionRequest request =
      route_decision_request(*route, effective.settings, job.mode ? job.mode->language : std::nullopt);
  const std::string language = session::primary_language(session::route_for_dictation(request, std::nullopt, 0));

  if (!svc.warm_language_engine) return;
  const stt::WarmResult warm = svc.warm_language_engine(route->auto_route, language);
  if (warm.outcome == stt::WarmOutcome::Loaded && warm.choice) {
    core::log::info(kTarget, "key-down: {} expected, {} loaded for it", language, stt::engine_choice_id(*warm.choice));
  }
}

}  // namespace vorbellix::pipeline
