// The delivery: the finished dictation posted to the main thread, which inserts it, then tells
// how it went (a substitution, a time-out, a language note), marks the row injected and ends the
// dictation.
#include <algorithm>
#include <limits>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "text/utf8.hpp"
#include "history/dictation.hpp"
#include "pipeline/bar.hpp"
#include "pipeline/dictation.hpp"
#include "pipeline/dictation/finishing.hpp"
#include "pipeline/events.hpp"
#include "pipeline/shared_state.hpp"
#include "platform/shell.hpp"
#include "stt/model_plan.hpp"
#include "stt/routing_offer.hpp"

namespace vorbellix::pipeline {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib";
constexpr std::chrono::seconds kNoteShownFor{8};

// The routing offer of an automatic route, over a fresh model plan of the dictation's settings.
RoutingOfferFor language_offer(stt::SpeechEngines& speech, const DictationJob& job) {
  // The returned function keeps pointers to the engines and to the job's settings, so it must not
  // outlive either. Without a route it is empty.
  if (!job.route) return {};
  return [speech = &speech, settings = &job.settings](std::string_view language) {
    return stt::routing_offer_for_language(stt::plan_models(*speech, *settings), language);
  };
}

// Needs `run.shaped` to be set. With no model name and no model clean-up it reads, for example,
// "stt local.whisper/-, cleanup none, 42 chars". The clean-up model named is the configured one.
std::string delivery_summary(const DictationRun& run) {
  const shape::ShapedTranscript& shaped = *run.shaped;
  const settings::Polish& polish = run.cleanup_settings.polish;
  return fmt::format("stt {}/{}, cleanup {}{}, {} chars", shaped.provider,
                     shaped.transcript.model.empty() ? std::string("-") : shaped.transcript.model,
                     run.use_model ? polish.provider + "/" + polish.model : std::string("none"),
                     run.cleanup.timed_out ? " (timed out)" : "", text::char_count(run.final_text));
}

// Copies what it takes from the run, because after_delivery goes on using the run while the main
// thread has the job. The timings and the summary are left for deliver to fill. `app` is a plain
// pointer, valid only while the posted closure holds the shell.
DeliveryJob delivery_job(DictationRun& run, std::optional<std::int64_t> entry_id) {
  const settings::Settings& settings = run.job.settings;
  const shape::ShapedTranscript& shaped = *run.shaped;
  DeliveryJob d;
  d.entry_id = entry_id;
  d.app = &run.shell;
  d.effects = run.effects;
  d.text = run.final_text;
  d.pre_cleanup_text = run.text;
  d.code_identifiers = run.editor.identifiers;
  d.file_mentions = run.editor.file_mentions;
  d.planned_engine = settings.stt.active_provider;
  d.substitutions = run.job.substitutions;
  d.front_app = run.front;
  d.language = shaped.language;
  d.fallback_engine = fallback_engine(settings.stt.active_provider, shaped.provider);
  d.language_note = build_language_note(shaped.routing, run.state.dictation.routing_offers, language_offer(run.state.speech, run.job));
  // Start of the "injection took" figure in deliver_result, which therefore includes the wait for
  // the main thread.
  d.created_at = run.state.clock->steady();
  // Summed from the sub-steps recorded so far, before the insertion has run.
  d.latency_ms = delivered_latency(shaped.substeps);
  d.own_app = run.front.bundle_id && *run.front.bundle_id == kOwnBundleId;
  d.polish_timed_out = run.cleanup.timed_out;
  d.polished = run.cleanup.model_used;
  // A mode's own strategy wins over the general setting.
  d.injection_strategy =
      run.mode && run.mode->injection_strategy ? *run.mode->injection_strategy : settings.injection.strategy;
  return d;
}

// The one notice a delivered dictation shows: the engine that stood in, a model substitution, a
// clean-up that timed out, or the language note. True when it was the language note.
bool announce(platform::Shell& app, SharedState& state, const DeliveryJob& job, const settings::Settings& settings) {
  std::optional<std::string> substitution;
  // next_substitution_notice remembers what it returns as shown. Asking it while the fallback
  // notice takes precedence would use up a substitution notice that nobody saw.
  if (!job.fallback_engine) {
    if (auto g = state.dictation.shown_fallback_notices.lock()) substitution = next_substitution_notice(**g, job.substitutions);
  }
  if (job.fallback_engine) {
    emit_pipeline_error(app, "fallback",
                        fmt::format("Transcribed with {} \u2014 {} did not answer", *job.fallback_engine,
                                    job.planned_engine),
                        std::string("Check the provider in Settings"));
  } else if (substitution) {
    core::log::info(kTarget, "{} \u2014 the saved choice is kept", *substitution);
    emit_pipeline_error(app, "fallback", *substitution, std::string("Open Settings"));
  } else if (job.polish_timed_out && settings.polish.on_timeout == settings::OnTimeout::ShowError) {
    // With another on_timeout setting a time-out is passed over here, and the language note, if
    // there is one, gets its turn.
    emit_pipeline_error(app, "polish", "Polish timed out \u2014 the raw transcript was inserted",
                        std::string("Press the Polish shortcut to try again"));
  } else if (job.language_note) {
    (void)emit_language_note(app, *job.language_note);
    return true;
  }
  return false;
}

// Does nothing when no history is open. A failed update is only logged, since the text has already
// been inserted.
void mark_injected(SharedState& state, std::int64_t entry_id) {
  auto g = state.history.lock();
  if (!g || !(*g)->has_value()) return;
  if (auto ok = history::db::mark_injected(***g, entry_id); !ok)
    core::log::error(kTarget, "could not update the history entry: {}", ok.error().message());
}

// The dictation ends; a language note keeps the bar in its look for a while.
void end_delivery(platform::Shell& app, SharedState& state, bool note_sent) {
  apply_pipeline_event(state.dictation.pipeline, PipelineEvent::Delivered);
  end_dictation(app);
  refresh_bar(app, note_sent ? BarLook::Active : BarLook::Plain);
  if (!note_sent) return;
  // The timer holds only a reference to the shell and looks everything up again when it fires. It
  // resets the bar only if the pipeline is idle: if a new dictation starts 5 s after the note and
  // is still recording at 8 s, the bar is left to it.
  core::Runtime::global().after(std::chrono::duration_cast<std::chrono::milliseconds>(kNoteShownFor),
                                [shell = app.ref()] {
                                  const auto use = shell.lock();
                                  if (!use) return;
                                  const auto st = try_shared_state(*use);
                                  if (st && read_pipeline_state(st->dictation.pipeline) == PipelineState::Idle)
                                    refresh_bar(*use, BarLook::Plain);
                                });
}

}  // namespace

// The history stage is stamped before the timings are moved into the job; from then on
// `run.job.timings` is spent. The job sits behind a shared pointer so that the closure can be
// copied, but it is moved out when the closure runs, so the closure must run only once. If the
// shell is gone by then, nothing is inserted.
void deliver(DictationRun& run, std::optional<std::int64_t> entry_id) {
  DeliveryJob delivery = delivery_job(run, entry_id);
  run.job.timings.stage("history", run.state.clock->steady());
  delivery.summary = delivery_summary(run);
  delivery.timings = std::move(run.job.timings);
  auto posted = std::make_shared<DeliveryJob>(std::move(delivery));
  (void)post_to_main([posted, shell = run.shell.ref()] {
    if (const auto use = shell.lock()) deliver_result(std::move(*posted));
  });
  // Runs on this task without waiting for the insertion, so it cannot rely on the text having
  // arrived.
  after_delivery(run, entry_id);
}

// Runs on the main thread. The settings are a fresh snapshot, so the time-out notice and the
// sounds follow what is set now, while the text and the insertion strategy come from the job.
void deliver_result(DeliveryJob job) {
  platform::Shell& app = *job.app;
  SharedState& state = shared_state(app);
  const settings::Settings settings = settings_snapshot(state);
  const Inserted inserted = insert(state, job);
  // A failed insertion skips announce altogether, so no substitution notice is marked as shown and
  // the bar ends in its plain look.
  const bool note_sent = inserted.delivered && announce(app, state, job, settings);

  const auto now = state.clock->steady();
  core::log::info(kTarget, "injection took {} ms", core::whole_ms<std::uint32_t>(now - job.created_at));
  // Stamped before timing_line is built, or the insertion would be absent from the logged total.
  job.timings.stage("inject", now);
  core::log::info(kTarget, "{}", timing_line(job.timings, job.summary));
  // Sent after a failed insertion too, with injected_ok false.
  if (valid_event_name(kResultEvent)) app.emit(kResultEvent, result_payload(job, inserted.delivered));

  if (inserted.delivered && job.entry_id) mark_injected(state, *job.entry_id);
  if (!inserted.delivered) play_cue(app, audio::feedback::SoundCue::Error, settings.general.sounds);
  // The user's corrections of a paste into another application teach the dictionary.
  if (inserted.pasted_elsewhere && job.entry_id) job.effects->watch_corrections(*job.entry_id, settings);
  // Ends the dictation last, after the result event and the row update that belong to it.
  end_delivery(app, state, note_sent);
}

// ---- pure pieces -------------------------------------------------------------------------------

bool check_microphone_delivery(std::size_t samples, std::uint32_t sample_rate, std::uint64_t recording_ms,
                               std::uint8_t reopens, std::uint64_t xruns) {
  // A rate of 0 is raised to 1 to keep the division below defined.
  const std::uint64_t rate = sample_rate > 1 ? sample_rate : 1;
  const std::uint64_t audio_ms = static_cast<std::uint64_t>(samples) * 1000 / rate;
  // Clamped at 0, because the unsigned subtraction would wrap when there is more audio than hold
  // time.
  const std::uint64_t shortfall = recording_ms > audio_ms ? recording_ms - audio_ms : 0;
  // Either test is enough: the fixed margin forgives short holds, the ratio long ones. 48000
  // samples at 16000 Hz are 3000 ms; for a 3200 ms hold only 200 ms are missing, which is sound.
  // For a 10000 ms hold, 8600 ms pass by the ratio although 1400 ms are missing, while 8400 ms do
  // not.
  const bool sound = shortfall < 300 || static_cast<double>(audio_ms) >= 0.85 * static_cast<double>(recording_ms);
  const std::string suffix = xruns > 0 ? fmt::format("; the input glitched {} time(s) (xrun)", xruns) : std::string();
  if (sound) {
    if (reopens > 0 || xruns > 0)
      core::log::info(kTarget, "the microphone was reopened {} time(s) and delivered {} ms of a {} ms hold{}", reopens,
                      audio_ms, recording_ms, suffix);
  } else {
    core::log::warn(kTarget, "the microphone delivered {} ms of a {} ms hold; reopened {} time(s){}", audio_ms,
                    recording_ms, reopens, suffix);
  }
  return sound;
}

// A sub-step that is absent counts as 0, and recording time is left out. Arming 40, stt 300 and
// polish 500 give 840. The sum is kept in 64 bits and capped at the 32-bit maximum, so it cannot
// wrap.
std::uint32_t delivered_latency(const StageMap& substeps) {
  std::uint64_t sum = 0;
  for (const auto key : {StageKey::Arming, StageKey::Prepare, StageKey::Stt, StageKey::Polish, StageKey::Inject})
    if (auto it = substeps.find(key); it != substeps.end()) sum += it->second;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

std::string latency_json(const StageMap& substeps) {
  std::string out = "{";
  for (const auto& [key, ms] : substeps) {
    // A length of 1 means only the opening brace is there, so the first member gets no comma; an
    // empty map gives {}.
    if (out.size() > 1) out += ",";
    out += fmt::format("\"{}\":{}", stage_key_name(key), ms);
  }
  return out + "}";
}

// Planned "local.auto" with "local.whisper" used gives none, as the automatic route may pick any
// of the listed engines. Planned "local.whisper" with "local.qwen" used gives "local.qwen".
std::optional<std::string> fallback_engine(std::string_view planned, std::string_view used) {
  if (used == planned) return std::nullopt;
  if (planned == "local.auto" &&
      (used == "local.auto" || used == "local.whisper" || used == "local.parakeet" || used == "local.qwen"))
    return std::nullopt;
  return std::string(used);
}

// Returns at most one notice per call; further new ones wait for later calls. With A and B shown
// and B and C current, A is forgotten, C is added and returned, and the next call with the same
// list returns none. Because A was forgotten, it is announced again if it comes back.
std::optional<std::string> next_substitution_notice(std::vector<std::string>& shown,
                                                    const std::vector<ModelSubstitution>& substitutions) {
  std::vector<std::string> current;
  current.reserve(substitutions.size());
  for (const auto& s : substitutions) current.push_back(fallback_notice(s));
  std::erase_if(shown, [&](const std::string& t) { return std::find(current.begin(), current.end(), t) == current.end(); });
  for (const auto& t : current) {
    if (std::find(shown.begin(), shown.end(), t) == shown.end()) {
      shown.push_back(t);
      return t;
    }
  }
  return std::nullopt;
}

// The assignments set the member order, since OrderedJson keeps insertion order. `polished` is
// null unless the model's result was used; `raw` carries the delivered text, not the text from
// before the clean-up.
core::json::OrderedJson result_payload(const DeliveryJob& job, bool injected_ok) {
  core::json::OrderedJson o = core::json::OrderedJson::object();
  o["session_id"] = "";
  o["raw"] = job.text;
  o["polished"] = job.polished ? core::json::OrderedJson(job.text) : core::json::OrderedJson(nullptr);
  o["latency_ms"] = job.latency_ms;
  o["injected_ok"] = injected_ok;
  return o;
}

std::string format_stage_timings(const std::vector<std::pair<std::string, std::uint32_t>>& stages) {
  std::string out;
  for (const auto& [name, ms] : stages) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", name, ms);
  }
  return out;
}

// Only the stages are added up; the sub-steps are parts of them and would count twice. Stages stt
// 120 and cleanup 300 with sub-step model 250 give 420 ms and "stt 120, cleanup 300 (of which
// model 250)".
std::string timing_line(const StageTimings& timings, std::string_view summary) {
  std::uint64_t total = 0;
  for (const auto& [name, ms] : timings.stages) total += ms;
  const auto sum = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
  const std::string of_which = timings.substeps.empty() ? std::string() : " (of which " + format_stage_timings(timings.substeps) + ")";
  return fmt::format("dictation timing: {} ms from release to paste \u2014 {}{}; {}", sum, format_stage_timings(timings.stages),
                     of_which, summary);
}

}  // namespace vorbellix::pipeline
