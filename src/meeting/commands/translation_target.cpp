/*
 * Changes the language a running meeting is translated into. The request is checked first, against
 * the known targets and then against the worker, so a refusal there leaves the settings untouched.
 * After that the choice is saved, an engine is picked from the settings, and one job with target,
 * engine and recent lines goes to the worker. Since it is one job, the worker never has the new
 * target without the lines to replay.
 */
#include "meeting/commands/translation_target.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/try.hpp"
#include "meeting/lines/marks.hpp"
#include "meeting/session/llm_settings.hpp"
#include "meeting/session/model_calls.hpp"
#include "meeting/session/state.hpp"
#include "meeting/store/queries.hpp"
#include "meeting/translate/translate.hpp"

namespace vorbellix::meeting::commands {

using translate::EngineKind;
using translate::kNotRecording;
using translate::kReplayLines;
using translate::kTranslateLog;
using translate::SetTargetJob;
using translate::TranslationEngine;
using translate::TranslationLine;
using translate::TranslationReason;
using translate::TranslationTarget;

namespace {

// A target with this value is handled like an absent one: both leave `row` null and so turn
// translation off.
constexpr std::string_view kOriginal = "__original__";

// The assistant model as the notetaker chooses it, or none (with the reason logged).
std::optional<TranslationEngine> translation_engine_choice(const TargetServices& svc) {
  const settings::Settings settings = svc.settings ? svc.settings() : settings::default_settings();
  if (settings.notetaker.live_translation_engine == "apple")
    core::log::info(kTranslateLog, "live translation: no Apple engine on the Mac yet; the assistant model translates");
  if (!svc.models) return std::nullopt;
  const session::ModelAccess& models = *svc.models;
  const settings::Settings chosen = session::notetaker_llm_settings(settings, true, models.provider_ready);
  const std::string& provider_id = chosen.polish.provider;
  const std::string& model = chosen.polish.model;
  // A value from `resolve` is the reason the model cannot be used, so the empty result is the good
  // case here.
  if (auto why = models.resolve(provider_id, model)) {
    core::log::info(kTranslateLog, "live translation: {}", *why);
    return std::nullopt;
  }
  // An unset `reachable` counts as reachable.
  if (svc.reachable && !svc.reachable(provider_id)) return std::nullopt;
  std::shared_ptr<const llm::LlmProvider> provider = models.provider_for_id(provider_id);
  if (!provider) return std::nullopt;
  TranslationEngine engine;
  engine.model_id = model;
  if (provider_id == session::kLocalProvider) {
    (void)models.ensure_local_model(model);  // a model that will not load fails the calls on its own
    if (svc.local_label) engine.label = svc.local_label(model);
  }
  // Covers the other providers and also a local model for which `local_label` had no name, so the
  // label is set in every engine returned.
  if (!engine.label) engine.label = model;
  engine.kind = EngineKind::Assistant;
  engine.on_device = provider_id == session::kLocalProvider || provider_id == "ollama";
  engine.provider = std::move(provider);
  return engine;
}

}  // namespace

std::expected<void, std::string> set_live_translation_target(MeetingState& meetings, const TargetServices& svc,
                                                            std::string_view meeting_id, const std::optional<std::string>& target) {
  const TranslationTarget* row = nullptr;
  if (target && *target != kOriginal) {
    row = translate::find_translation_target(*target);
    if (!row) return std::unexpected(fmt::format("{} is not a translation target", *target));
  }
  if (!translate::worker_runs_for(meetings.translation_worker, meeting_id)) return std::unexpected(std::string(kNotRecording));
  // Turning translation off sends a job with a null target and returns before the settings patch,
  // so the remembered language stays as it was. The submit result is ignored, as a worker that has
  // ended translates nothing anyway.
  if (!row) {
    (void)translate::submit_line(meetings.translation_worker, meeting_id, SetTargetJob{{}, nullptr, TranslationReason::NoModel});
    return {};
  }
  // Saved before the job is sent: if saving fails, the worker keeps its old target.
  if (svc.update_settings) {
    core::json::Json patch = core::json::Json::object();
    patch["notetaker"] = core::json::Json{{"live_translation_target", std::string(row->code)}};
    VX_TRY(svc.update_settings(patch));
  }
  SetTargetJob job;
  job.target = row;
  if (auto engine = translation_engine_choice(svc)) {
    // The stored lines are read only when there is an engine to translate them.
    auto guard = VX_TRY(store::db(meetings.db));
    auto segments = VX_TRY_AS(store::read_segments(*guard.get(), meeting_id), core::message_of);
    for (const store::Segment& s : segments) {
      if (lines::is_mark(s)) continue;
      job.lines.push_back(TranslationLine{s.speaker, s.text, std::nullopt, s.start_ms, s.source, s.id});
    }
    // Drops from the front, so the latest lines in read order stay. Were the limit 20, 50 lines
    // would lose their first 30. Marks were skipped above and take up none of the places.
    if (job.lines.size() > kReplayLines) job.lines.erase(job.lines.begin(), job.lines.end() - static_cast<std::ptrdiff_t>(kReplayLines));
    job.engine = std::move(*engine);
  } else {
    job.engine = TranslationReason::NoModel;
  }
  // The worker can end between the check at the top and this point, so a failed submit gives the
  // same refusal.
  if (!translate::submit_line(meetings.translation_worker, meeting_id, std::move(job)))
    return std::unexpected(std::string(kNotRecording));
  return {};
}

}  // namespace vorbellix::meeting::commands
