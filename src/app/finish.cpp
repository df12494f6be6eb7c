/*
 * Turns a stopped recording into finished text and hands it over for insertion. finish_dictation
 * runs the stages in order: stop, speech, gate, clean-up, history; then it posts a DeliveryJob to
 * the main thread, where deliver_result inserts it. The stages share AppState, whose guarded slots
 * are copied or emptied under their locks, and Finishing compares the dictation's generation with
 * the state's before it touches the pipeline. Storing audio, counting terms and the database
 * checkpoint are spawned after the post, so they do not hold up the insertion.
 */
#include "app/finish.hpp"

#include <algorithm>
#include <limits>

#include "account/usage.hpp"
#include "app/state.hpp"
#include "commands/providers.hpp"
#include "audio/compress.hpp"
#include "context/editor_context.hpp"
#include "context/ide.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/runtime.hpp"
#include "core/time_zone.hpp"
#include "inject/last_ai_edit.hpp"
#include "dictionary/matching.hpp"
#include "history/db.hpp"
#include "history/dictation.hpp"
#include "llm/cli/status.hpp"
#include "llm/ollama.hpp"
#include "llm/providers.hpp"
#include "llm/text.hpp"
#include "pipeline/auto_route.hpp"
#include "pipeline/bar.hpp"
#include "pipeline/dictation.hpp"
#include "pipeline/events.hpp"
#include "pipeline/polish/app_surface.hpp"
#include "pipeline/polish/gate.hpp"
#include "pipeline/polish/prompt_terms.hpp"
#include "pipeline/shape.hpp"
#include "pipeline/snippets.hpp"
#include "pipeline/term_ranking.hpp"
#include "pipeline/transforms/catalog.hpp"
#include "platform/shell.hpp"
#include "settings/modes.hpp"
#include "stt/model_plan.hpp"
#include "stt/routing_offer.hpp"
#include "text/utf8.hpp"
#include "text/words.hpp"
#include "vorbellix_sync/ids.hpp"

namespace vorbellix::app {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib";
// Dictations counted by count_term_uses_task before the term ranking is worked out again.
constexpr std::uint32_t kRankingRefreshEvery = 50;
constexpr std::uint64_t kLongDictationMs = 5000;

using pipeline::PipelineEvent;
using pipeline::PipelineState;
using pipeline::StageKey;
using Clock = std::chrono::steady_clock;

// Caps instead of wrapping: 5,000,000,000 becomes 4,294,967,295, where a plain cast would give
// 705,032,704.
std::uint32_t saturate(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// The dictation's view of the shared state: every pipeline move, event and end goes through here,
// and is dropped once the dictation was cancelled or superseded.
class Finishing {
 public:
  Finishing(platform::Shell& app, AppState& state, std::uint64_t generation)
      : app_(app), state_(state), generation_(generation) {}

  // A different value in the shared counter means this dictation has lost its claim on the
  // pipeline. It is loaded anew on each call, so a cancel that lands between two steps silences
  // the later one.
  bool current() const { return state_.cancel_generation.load() == generation_; }
  void apply(PipelineEvent e) {
    if (current()) pipeline::apply_pipeline_event(state_.pipeline, e);
  }
  void send_state(PipelineState s) {
    if (current()) (void)pipeline::emit_pipeline_state(app_, {"", s, std::nullopt, std::nullopt});
  }
  void error(std::string_view code, std::string message) {
    if (current()) pipeline::emit_pipeline_error(app_, code, std::move(message), std::nullopt);
  }
  void cue_error(const settings::Sounds& sounds) {
    if (current()) pipeline::play_cue(app_, audio::feedback::SoundCue::Error, sounds);
  }
  void end() {
    if (!current()) return;
    pipeline::end_dictation(app_);
  }
  void bar(pipeline::BarLook look) {
    if (current()) pipeline::refresh_bar(app_, look);
  }

 private:
  // Neither reference is owned; the object lives on finish_dictation's stack and must not be kept
  // beyond it.
  platform::Shell& app_;
  AppState& state_;
  std::uint64_t generation_;
};

// Waits for the pieces transcribed during the recording. The outcomes keep the order of the tasks,
// and a failed piece leaves an error in its place: join_pieces gets them next to audio.piece_end,
// so dropping one would shift those after it.
std::vector<pipeline::PieceOutcome> await_pieces(AppState& state) {
  std::vector<std::shared_ptr<pipeline::PieceTask>> tasks;
  // The list is taken out under the lock and waited for without it. Emptying the slot also keeps
  // these pieces from being joined to a later dictation.
  if (auto g = state.ahead_pieces.lock()) tasks = std::exchange(**g, {});
  std::vector<pipeline::PieceOutcome> out;
  out.reserve(tasks.size());
  for (const auto& t : tasks) {
    // A future without a shared state must not be asked for its result, so a task that never
    // started is reported as a failed piece.
    if (!t->result.valid()) {
      out.push_back(std::unexpected(std::string("the piece task was never started")));
      continue;
    }
    try {
      // Blocks until the piece is done and rethrows what its task threw; the handler turns that
      // into an ordinary failed outcome, so one bad piece does not end the dictation.
      out.push_back(t->result.get());
    } catch (const std::exception& e) {
      out.push_back(std::unexpected(std::string(e.what())));
    }
  }
  return out;
}

// Takes the clean-up begun during the recording, if there is one, and waits for it. A failure
// counts as none, since the clean-up step is given the whole text anyway.
std::optional<pipeline::polish::CleanedStretches> await_clean_ahead(AppState& state) {
  std::shared_ptr<pipeline::AheadTask> task;
  if (auto g = state.ahead_task.lock()) task = std::exchange(**g, nullptr);
  if (!task) return std::nullopt;
  try {
    return task->result();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> recent_languages(AppState& state) {
  auto g = state.history.lock();
  if (!g || !(*g)->has_value()) return {};
  return pipeline::recent_history_languages((**g)->conn);
}

// The dictation's own route: the engine the stop chose, or the automatic route over a fresh plan.
std::optional<pipeline::shape::Route> speech_route(const pipeline::DictationJob& job) {
  if (job.engine) return pipeline::shape::Route(job.engine);
  // With neither an engine nor a route there is nothing to transcribe with; finish_dictation then
  // keeps its preset "no speech engine" error.
  if (!job.route) return std::nullopt;
  pipeline::shape::AutoRoute route;
  route.languages = job.route->languages();
  route.router = pipeline::session::plan_router(job.route->auto_route);
  route.previous_language = job.route->previous_language;
  route.keyboard_language = job.route->keyboard_language;
  route.dictation_language = job.route->dictation_language;
  return pipeline::shape::Route(std::move(route));
}

// Local wall time as a plain time point: the instant moved by the zone's offset.
std::chrono::sys_seconds local_now() {
  const auto now = std::chrono::floor<std::chrono::seconds>(core::clock()->now());
  const std::chrono::sys_seconds utc(now.time_since_epoch());
  // The result has the type of a UTC instant but holds wall time, so it serves only to split off
  // the date and the hour and must not be compared with real instants. With an offset of two
  // hours, 23:30 UTC becomes 01:30 of the next day, and a date snippet shows that next day.
  return utc + core::local_zone()->offset_at(utc);
}

std::string expand_dictation_snippets(AppState& state, const std::string& text, const settings::Settings& settings,
                                      const std::optional<std::string>& language, const pipeline::FrontApp& front) {
  // Returns before the clock and the clipboard are read, so a dictation without snippets does not
  // touch them.
  if (!settings.snippets.enabled || settings.snippets.items.empty()) return text;
  // The date is written in the spoken language, then in the interface language, then in English,
  // whichever is known first.
  const std::string date_language =
      language ? *language : settings.general.interface_language.value_or(std::string("en"));
  const auto local = local_now();
  const auto day = std::chrono::floor<std::chrono::days>(local);
  // Wall time less its own midnight leaves the time of day, printed with two digits each: five
  // past nine gives 09:05.
  const std::chrono::hh_mm_ss clock_time(local - day);
  pipeline::snippets::SnippetVariables vars;
  vars.date = pipeline::snippets::format_long_date(std::chrono::year_month_day(day), date_language);
  vars.time = fmt::format("{:02}:{:02}", clock_time.hours().count(), clock_time.minutes().count());
  vars.app = front.app_name ? *front.app_name : front.bundle_id.value_or(std::string());
  auto desktop = state.desktop.lock();
  if (desktop && (*desktop)->pasteboard) vars.clipboard = (*desktop)->pasteboard->read_text().value_or(std::string());
  return pipeline::expand_snippets(text, settings.snippets.items, vars);
}

// The transforms of the dictation, looked up in the user's list and then the shipped ones.
std::vector<settings::Transform> dictation_transforms(const std::vector<std::string>& ids,
                                                      const settings::Settings& settings, bool cleanup_on,
                                                      const std::optional<settings::Transform>& translate) {
  std::vector<settings::Transform> out;
  const auto builtin = pipeline::transforms::builtin_transforms();
  for (const auto& id : ids) {
    // Points into the settings or into builtin, which both outlive the loop; a transform is copied
    // only when it is kept. The user's list is searched first, so an entry there replaces a
    // shipped one with the same id.
    const settings::Transform* found = nullptr;
    for (const auto& t : settings.transforms.items)
      if (t.id == id) {
        found = &t;
        break;
      }
    if (!found)
      for (const auto& t : builtin)
        if (t.id == id) {
          found = &t;
          break;
        }
    // An id found in neither list is passed over, for example one whose transform was deleted.
    if (!found) continue;
    // With clean-up off, a translation still brings in the model, and the other AI transforms must
    // not ride along: a rules transform, an AI transform and a translation come out as the rules
    // transform and the translation. Without a translation everything stays, since
    // finish_dictation then leaves the model off.
    if (cleanup_on || !translate || found->kind == settings::TransformKind::Rules) out.push_back(*found);
  }
  if (translate) out.push_back(*translate);
  return out;
}

// Gives the first reason why the model cannot be used, or nothing when it can. The provider is
// resolved before it is asked whether it answers.
std::optional<std::string> block_reason(const settings::Settings& cleanup) {
  // Static, so what is learned about the tools is kept from one dictation to the next.
  static llm::cli::StatusCache tools;
  if (auto unavailable = llm::resolve_provider(cleanup.polish.provider, cleanup.polish.model, tools))
    return unavailable->message;
  if (!llm::ollama::is_reachable(cleanup.polish.provider)) return cleanup.polish.provider + " is not running";
  return std::nullopt;
}

// Logs changes, not states. A reason that appears is logged once, the same reason on the next
// dictations is silent, and a different reason or its end is logged again. The stored value is
// what makes the comparison possible.
void remember_block_reason(AppState& state, const std::optional<std::string>& reason) {
  auto g = state.polish_block.lock();
  if (!g) return;
  std::optional<std::string>& stored = **g;
  if (!reason && stored) {
    core::log::info(kTarget, "polish is available again");
  } else if (reason && (!stored || *stored != *reason)) {
    core::log::info(kTarget, "polish skipped until this changes: {} (Settings \u2192 AI cleanup)", *reason);
  }
  stored = reason;
}

void offer_free_model(platform::Shell& app, AppState& state) {
  (void)commands::providers::offer_free_model(
      state.settings, state.free_model_offer, [&state] { publish_settings(state); },
      [shell = app.ref()] {
        // Waits two seconds and then moves to the main thread. The shell is locked only there, so
        // one that closed during the wait or in the queue is noticed before its window is used.
        core::Runtime::global().after(std::chrono::seconds(2), [shell] {
          (void)pipeline::post_to_main([shell] {
            const auto use = shell.lock();
            if (!use) return;
            platform::show_main_window(*use);
            use->emit(kFreeModelOfferEvent, nullptr);
          });
        });
      });
}

// Borrowed pointers to finish_dictation's locals. write_history_row follows them without a null
// check, so each must be set. They are filled by position, and the two strings and the two
// settings share a type: swapping them would compile and store the wrong values.
struct RowFacts {
  const pipeline::shape::ShapedTranscript* shaped = nullptr;
  const std::optional<settings::Mode>* mode = nullptr;
  const pipeline::FrontApp* front = nullptr;
  // The text before clean-up, with snippets already expanded, not the bare transcript.
  const std::string* raw_text = nullptr;
  const std::string* final_text = nullptr;
  const pipeline::polish::CleanupStepResult* cleanup = nullptr;
  const settings::Settings* settings = nullptr;
  const settings::Settings* cleanup_settings = nullptr;
};

// Returns the new row's id, or nothing when history is off, privacy mode is on, the database is
// not open or the insert failed. Without an id the dictation is still delivered, but it gets no
// stored audio, no term count and no edit watch.
std::optional<std::int64_t> write_history_row(AppState& state, const RowFacts& f) {
  // Read again rather than taken from the job, so that privacy mode switched on during the
  // dictation still keeps the text out of the history.
  const settings::Settings fresh = pipeline::settings_snapshot(state);
  if (fresh.privacy.privacy_mode || !fresh.history.enabled) return std::nullopt;
  history::DictationRow row;
  if (*f.mode) row.mode_id = (*f.mode)->id;
  row.app_bundle_id = f.front->bundle_id;
  row.language = f.shaped->language;
  row.raw_text = *f.raw_text;
  // Filled when the model ran, even if it changed nothing, and also when rules alone changed the
  // text. Left empty, it means the raw text is what was delivered.
  if (f.cleanup->model_used || *f.final_text != *f.raw_text) row.polished_text = *f.final_text;
  row.stt_provider = f.shaped->provider;
  row.stt_model = f.shaped->transcript.model.empty() ? f.settings->stt.active_model : f.shaped->transcript.model;
  if (f.cleanup->model_used) {
    row.llm_provider = f.cleanup_settings->polish.provider;
    row.llm_model = f.cleanup_settings->polish.model;
  }
  row.latency_ms_json = latency_json(f.shaped->substeps);
  row.cost_usd = f.cleanup->cost_usd;
  if (f.shaped->routing) {
    // Confident, Uncertain and Heard carry a probability; with another decision, such as Fixed,
    // the confidence stays empty.
    const auto& d = f.shaped->routing->decision;
    if (const auto* c = std::get_if<pipeline::session::Confident>(&d)) row.language_confidence = c->p;
    if (const auto* u = std::get_if<pipeline::session::Uncertain>(&d)) row.language_confidence = u->p;
    if (const auto* h = std::get_if<pipeline::session::Heard>(&d)) row.language_confidence = h->p;
    row.language_low_confidence = pipeline::session::is_low_confidence(d);
  }
  row.applied.dictionary = saturate(f.shaped->dictionary_changes);
  row.applied.transforms = f.cleanup->applied;

  // The lock is taken only once the row is complete, so other users of the history do not wait
  // while it is put together.
  auto g = state.history.lock();
  if (!g || !(*g)->has_value()) return std::nullopt;
  // One instant serves both the row's time and its sync id, so the two agree.
  const auto now = core::rfc3339::Instant(std::chrono::duration_cast<std::chrono::nanoseconds>(
      core::clock()->now().time_since_epoch()));
  const std::int64_t ms = core::rfc3339::unix_ms(now);
  std::optional<std::string> sync_id;
  // The id maker takes an unsigned time, so a clock set before 1970 is raised to zero instead of
  // wrapping to a huge number. If no id can be made, the row is written without one.
  if (auto made = vorbellix_sync::new_sync_id(static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)))) sync_id = *made;
  auto id = history::db::insert_dictation(***g, row, core::rfc3339::format_utc(now), sync_id);
  if (!id) {
    core::log::error(kTarget, "could not record the transcript: {}", id.error().message());
    return std::nullopt;
  }
  return *id;
}

// The routing offer of an automatic route, over a fresh model plan of the dictation's settings.
pipeline::RoutingOfferFor language_offer(const pipeline::DictationJob& job) {
  // Without a route the empty function tells the note builder that there is no offer. The returned
  // function points into the job's settings, so it must not outlive the job, and it plans the
  // models only when it is called.
  if (!job.route) return {};
  return [settings = &job.settings](std::string_view language) {
    return stt::routing_offer_for_language(stt::plan_models(*settings), language);
  };
}

// Command mode (a target is pending) and assistant requests (the press was the assistant's) end
// the dictation themselves: true when one of them took it. A dictation cancelled by now leaves the
// slot alone, since a newer command-mode press may have filled it.
bool run_other_branch(AppState& state, const Finishing& f, const pipeline::DictationJob& job, const std::string& text,
                      const std::optional<std::string>& language) {
  if (!f.current()) return false;
  const pipeline::Services services = pipeline::services(state);
  std::optional<pipeline::CommandTarget> target;
  // Taking the target out of the slot makes it good for one dictation; a copy left behind would
  // turn the next one into a command as well.
  if (auto g = state.command_target.lock()) target = std::exchange(**g, std::nullopt);
  // A pending command target goes before the assistant flag. Without a handler for either, the
  // text carries on as an ordinary dictation.
  if (target && services.command_mode) {
    services.command_mode(text, std::move(*target));
    return true;
  }
  if (job.assistant && services.assistant) {
    services.assistant(text, language);
    return true;
  }
  return false;
}

}  // namespace

// Compares the length of the delivered audio with the time the key was held. 48,000 samples at
// 16,000 per second are 3000 ms.
bool check_microphone_delivery(std::size_t samples, std::uint32_t sample_rate, std::uint64_t recording_ms,
                               std::uint8_t reopens, std::uint64_t xruns) {
  // A reported rate of zero becomes one, which keeps the division valid.
  const std::uint64_t rate = sample_rate > 1 ? sample_rate : 1;
  const std::uint64_t audio_ms = static_cast<std::uint64_t>(samples) * 1000 / rate;
  // Compared before subtracting, because the unsigned difference would wrap when the audio is
  // longer than the hold.
  const std::uint64_t shortfall = recording_ms > audio_ms ? recording_ms - audio_ms : 0;
  // Either test is enough. Missing 250 ms of 3250 passes the first; 8600 ms of 10,000 miss 1400
  // but pass the second, whose bound is 8500. 1600 ms of 2000 fail both: 400 are missing and the
  // bound is 1700.
  const bool sound = shortfall < 300 || static_cast<double>(audio_ms) >= 0.85 * static_cast<double>(recording_ms);
  const std::string suffix = xruns > 0 ? fmt::format("; the input glitched {} time(s) (xrun)", xruns) : std::string();
  // A good recording without reopens or glitches logs nothing.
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

// Adds up the time the user waited; a stage that was not recorded counts as zero. Recording and
// SttBackground are left out, as they ran while the user was still speaking: Prepare 20, Stt 400,
// Polish 900 and Recording 12,000 give 1320.
std::uint32_t delivered_latency(const pipeline::StageMap& substeps) {
  std::uint64_t sum = 0;
  for (const auto key : {StageKey::Arming, StageKey::Prepare, StageKey::Stt, StageKey::Polish, StageKey::Inject})
    if (auto it = substeps.find(key); it != substeps.end()) sum += it->second;
  return saturate(sum);
}

// Writes the map as a flat JSON object; an empty map gives {}. The names go in unescaped, so
// stage_key_name has to return names without quotes or backslashes.
std::string latency_json(const pipeline::StageMap& substeps) {
  std::string out = "{";
  for (const auto& [key, ms] : substeps) {
    if (out.size() > 1) out += ",";
    out += fmt::format("\"{}\":{}", pipeline::stage_key_name(key), ms);
  }
  return out + "}";
}

// Names the engine that stepped in, or nothing when the plan was kept. The automatic local plan
// covers the listed local engines, so local.auto answered by local.whisper is no fallback, while
// local.whisper answered by local.qwen is one.
std::optional<std::string> fallback_engine(std::string_view planned, std::string_view used) {
  if (used == planned) return std::nullopt;
  if (planned == "local.auto" &&
      (used == "local.auto" || used == "local.whisper" || used == "local.parakeet" || used == "local.qwen"))
    return std::nullopt;
  return std::string(used);
}

// Holds the history lock to the end, because the ranking refresh uses the same connection. An
// empty list still moves the counter on: it counts dictations, not terms.
void count_term_uses_task(AppState& state, std::vector<dictionary::TermUse> uses) {
  auto g = state.history.lock();
  if (!g || !(*g)->has_value()) return;
  history::HistoryDb& h = ***g;
  if (!uses.empty()) {
    const auto now = core::rfc3339::Instant(
        std::chrono::duration_cast<std::chrono::nanoseconds>(core::clock()->now().time_since_epoch()));
    if (auto ok = history::db::count_term_uses(h, uses, core::rfc3339::format_utc(now)); !ok)
      core::log::warn(kTarget, "could not count this dictation's dictionary terms: {}", ok.error().message());
  }
  // fetch_add returns the value before the addition, hence the + 1: the call that finds 49
  // refreshes the ranking and starts again from zero.
  if (state.term_use_count.fetch_add(1) + 1 >= kRankingRefreshEvery) {
    state.term_use_count.store(0);
    pipeline::dictionary_term_ranking(h.conn);
  }
}

void keep_dictation_audio_task(AppState& state, std::vector<float> samples, std::uint32_t rate, std::int64_t entry_id) {
  // Compressed before the history is locked, so the slow part does not keep others from the
  // database.
  auto kept = audio::compress::keep_audio(samples, rate);
  if (!kept) {
    core::log::warn(kTarget, "could not keep this dictation's audio: {}", kept.error().message());
    return;
  }
  auto g = state.history.lock();
  if (!g || !(*g)->has_value()) return;
  if (auto ok = history::db::store_dictation_audio(***g, entry_id, kept->bytes, kept->audio_ms, kept->format); !ok)
    core::log::error(kTarget, "could not keep the audio of dictation {}: {}", entry_id, ok.error().message());
}

// Consumes the job: the stream, the timings and finally the samples are moved out on the way, so
// later steps must not read them. It leaves early on failed audio, on a failed or empty
// transcription, when command mode or the assistant takes the text, and on a cancel. It blocks
// while it waits for the piece tasks and the models.
void finish_dictation(pipeline::DictationJob job) {
  platform::Shell& app = *job.app;
  AppState& state = app_state(app);
  Finishing f(app, state, job.cancel_generation);
  const settings::Settings& settings = job.settings;
  pipeline::StageTimings& timings = job.timings;
  auto now = [] { return core::clock()->steady(); };

  // ---- stop ----
  if (!job.audio) {
    f.apply(PipelineEvent::Fail);
    f.error("audio", job.audio.error().message());
    f.apply(PipelineEvent::Reset);
    f.end();
    return;
  }
  pipeline::CapturedAudio& audio = *job.audio;
  check_microphone_delivery(audio.samples.size(), audio.sample_rate, job.recording_ms, audio.reopens, audio.overruns);
  // An open stream is parked for reuse only under a known device id. Without one it is let go
  // here, rather than staying open through the transcription.
  if (audio.stream) {
    if (job.device_id) {
      pipeline::park_warm_stream(state, *job.device_id, std::move(audio.stream));
    } else {
      audio.stream.reset();
    }
  }

  // One copy of the front app serves the mode, the snippets, the surface and the delivery, so
  // switching applications during the transcription cannot make them disagree.
  pipeline::FrontApp front;
  if (auto g = state.front_app.lock()) front = **g;
  std::optional<settings::Mode> mode;
  if (const auto* m = settings::pick_mode(settings.modes, front.bundle_id, front.window_title)) mode = *m;
  std::vector<std::string> recent = recent_languages(state);

  const pipeline::JoinedPieces pieces = pipeline::join_pieces(await_pieces(state), audio.piece_end, audio.samples.size());
  // Capped at the buffer's length, so the tail starts inside it. With 160,000 samples and 120,000
  // covered by pieces, only the last 40,000 go to the engine; with everything covered the tail is
  // empty.
  const std::size_t tail_from = static_cast<std::size_t>(std::min<std::uint64_t>(pieces.covered, audio.samples.size()));
  timings.stage("stop", now());

  // ---- stt ----
  auto route = speech_route(job);
  // Preset to the error reported when there is no route; a real attempt overwrites it.
  core::Result<pipeline::shape::ShapedTranscript, pipeline::DictationError> shaped_result =
      std::unexpected(pipeline::DictationError{pipeline::DictationError::Kind::Transcription, "no speech engine"});
  if (route) {
    pipeline::shape::ShapeRequest request;
    request.samples.assign(audio.samples.begin() + static_cast<std::ptrdiff_t>(tail_from), audio.samples.end());
    request.sample_rate = audio.sample_rate;
    request.readahead_text = pieces.text;
    request.readahead_language = pieces.language;
    request.route = std::move(*route);
    request.mode_language = mode ? mode->language : std::nullopt;
    request.recent_languages = recent;
    request.confirmed_keyboard_language = front.input_language;
    request.state = pipeline::try_shared_state(app);
    request.cancel_generation = job.cancel_generation;
    shaped_result = pipeline::shape::transcribe_and_shape(std::move(request), settings);
  }
  timings.stage("stt", now());
  if (!shaped_result) {
    // Silence is treated as a cancel, not as a failure: there is no message and no error sound,
    // and the bar is refreshed.
    if (shaped_result.error().kind == pipeline::DictationError::Kind::NoSpeech) {
      f.apply(PipelineEvent::Cancel);
      f.end();
      f.bar(0);
    } else {
      f.apply(PipelineEvent::Fail);
      f.error("stt", shaped_result.error().message());
      f.cue_error(settings.general.sounds);
      f.apply(PipelineEvent::Reset);
      f.end();
    }
    return;
  }
  pipeline::shape::ShapedTranscript& shaped = *shaped_result;
  // The recording's length is the whole hold's, not only the tail's that was left to transcribe.
  {
    const std::uint64_t rate = audio.sample_rate > 1 ? audio.sample_rate : 1;
    pipeline::record_stage_ms(shaped.substeps, StageKey::Recording,
                              saturate(static_cast<std::uint64_t>(audio.samples.size()) * 1000 / rate));
  }
  if (auto it = shaped.substeps.find(StageKey::Prepare); it != shaped.substeps.end()) timings.substep("prepare", it->second);
  timings.substep("rules", shaped.rules_ms);
  if (shaped.routing && f.current()) {
    (void)pipeline::shape::emit_pipeline_language(app, pipeline::session::primary_language(shaped.routing->decision),
                                                  pipeline::session::is_low_confidence(shaped.routing->decision));
  }
  // Left out at zero, so a dictation without read-ahead has no such entry in its stored latency.
  if (pieces.elapsed_ms != 0) pipeline::record_stage_ms(shaped.substeps, StageKey::SttBackground, pieces.elapsed_ms);
  // Awaited before the branch below can return, so a dictation that becomes a command does not
  // leave its clean-up in the slot for the next one.
  std::optional<pipeline::polish::CleanedStretches> cleaned_ahead = await_clean_ahead(state);

  // ---- gate ----
  std::string text = expand_dictation_snippets(state, shaped.text, settings, shaped.language, front);
  // Asked after the snippets were expanded, so commands and assistant requests get the expanded
  // text, and before the gate, so no clean-up is spent on them. The branch that took the text ends
  // the dictation.
  if (run_other_branch(state, f, job, text, shaped.language)) return;
  const std::string pre_cleanup = text;
  const std::vector<std::string> terms = pipeline::polish::dictionary_prompt_terms(settings.dictionary);
  // A mode's own clean-up switch wins over the general one, in both directions.
  const bool cleanup_on = mode && mode->polish ? *mode->polish : settings.polish.enabled;
  const std::vector<std::string> ids =
      pipeline::transforms::transforms_for_dictation(settings.transforms, mode ? &*mode : nullptr);
  std::vector<settings::Transform> list = dictation_transforms(ids, settings, cleanup_on, job.translate_transform);
  settings::Settings cleanup_settings = settings;
  // Only the copy is changed. A translation needs the model even with clean-up off, while
  // cleanup_on keeps the user's choice for selecting the other transforms.
  if (job.translate_transform) cleanup_settings.polish.enabled = true;

  std::vector<std::string> run_languages;
  if (shaped.routing)
    for (const auto& run : shaped.routing->runs) run_languages.push_back(run.language);
  const std::vector<std::string> languages = pipeline::polish::gate_languages(shaped.language, run_languages);
  list = pipeline::polish::gate_transforms(
      std::move(list), {cleanup_settings.polish.rules_first, cleanup_settings.general.smart_formatting, text,
                        shaped.session_flag, languages});
  {
    std::size_t drop = 0;
    // Drops from the front and stops at the first transform that stays. Without spoken code, a
    // list of two code transforms and a tidy one becomes just the tidy one, while a code transform
    // behind the tidy one is kept.
    while (drop < list.size() && list[drop].needs_spoken_code && !llm::has_spoken_code(text)) {
      core::log::info(kTarget, "transform {} skipped: no spoken code in this dictation", list[drop].id);
      ++drop;
    }
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  const bool model_wanted =
      std::any_of(list.begin(), list.end(), [](const settings::Transform& t) { return t.kind == settings::TransformKind::Ai; }) &&
      (cleanup_on || job.translate_transform.has_value());
  std::optional<std::string> blocked;
  // Asked only when a model would run, so dictations handled by rules alone skip the provider
  // checks.
  if (model_wanted) blocked = block_reason(cleanup_settings);
  remember_block_reason(state, blocked);
  if (blocked) offer_free_model(app, state);
  const bool use_model = model_wanted && !blocked;
  timings.stage("gate", now());

  // ---- cleanup ----
  std::optional<Clock::time_point> polish_start;
  // The pipeline gets either Polish or SkipPolish. polish_start doubles as the mark that Polish
  // was sent, so Polished follows below only in that case.
  if (use_model) {
    f.apply(PipelineEvent::Polish);
    f.send_state(PipelineState::Polishing);
    polish_start = now();
  } else {
    f.apply(PipelineEvent::SkipPolish);
  }
  // The step is called without a model too, with use_model false. When no step is installed,
  // no_cleanup supplies a result, so the code below needs no special case.
  const auto step = pipeline::services(state).run_cleanup_step;
  pipeline::polish::CleanupStepResult cleanup =
      step ? step(text, list, terms, languages, std::move(cleaned_ahead), cleanup_settings, use_model)
           : pipeline::polish::no_cleanup(text);
  if (polish_start) {
    pipeline::record_stage_ms(shaped.substeps, StageKey::Polish, pipeline::whole_ms(now() - *polish_start));
    f.apply(PipelineEvent::Polished);
  }
  timings.stage("cleanup", now());
  if (use_model) timings.substep("model", cleanup.model_ms);

  // ---- history ----
  std::string final_text = cleanup.text;
  const auto surface = pipeline::polish::app_surface(front.bundle_id, front.page_url);
  context::ide::CodeEditorStep editor;
  if (surface == pipeline::polish::AppSurface::Code) {
    std::shared_ptr<context::EditorContext> shown;
    // The lock covers only the copy of the pointer. The matching then works on its own copy of the
    // editor's text, so a reader can publish a newer one meanwhile.
    if (auto g = state.editor_context.lock()) shown = **g;
    if (shown) {
      const context::EditorContext copy = *shown;
      editor = context::ide::code_editor_step(final_text, surface, front.bundle_id, &copy, cleanup_settings.injection,
                                              cleanup_settings.dictionary);
      if (editor.rewritten) final_text = *editor.rewritten;
    }
  }
  f.send_state(PipelineState::Injecting);
  if (cleanup.model_used) {
    if (auto g = state.last_ai_edit.lock()) **g = inject::LastAiEdit{pre_cleanup, final_text, true};
  }
  // Written before the cancel check below, so text cancelled this late is in the history although
  // it is not inserted.
  const std::optional<std::int64_t> entry_id =
      write_history_row(state, {&shaped, &mode, &front, &pre_cleanup, &final_text, &cleanup, &settings, &cleanup_settings});

  // The last look at the generation before the text is handed over; nothing is posted for a
  // dictation that is no longer current.
  if (!f.current()) {
    // The cancel already ended this dictation; a newer one may be running by now.
    core::log::info(kTarget, "result discarded: cancelled while transcribing");
    return;
  }

  // A translated dictation keeps the translation in both text places; otherwise the first one
  // holds the text before clean-up.
  if (auto g = state.last_dictation.lock()) {
    **g = pipeline::LastDictation{job.translate_transform ? final_text : pre_cleanup, final_text, ids};
  }

  DeliveryJob delivery;
  delivery.entry_id = entry_id;
  delivery.app = &app;
  delivery.text = final_text;
  delivery.pre_cleanup_text = pre_cleanup;
  delivery.code_identifiers = editor.identifiers;
  delivery.file_mentions = editor.tagged;
  delivery.planned_engine = settings.stt.active_provider;
  delivery.substitutions = job.substitutions;
  delivery.front_app = front;
  delivery.language = shaped.language;
  delivery.fallback_engine = fallback_engine(settings.stt.active_provider, shaped.provider);
  // The offer function points into job.settings, so it is used here, while the job is still alive.
  delivery.language_note = pipeline::build_language_note(shaped.routing, state.routing_offers, language_offer(job));
  delivery.created_at = now();
  delivery.latency_ms = delivered_latency(shaped.substeps);
  delivery.own_app = front.bundle_id && *front.bundle_id == kOwnBundleId;
  delivery.polish_timed_out = cleanup.timed_out;
  delivery.polished = cleanup.model_used;
  delivery.injection_strategy = mode && mode->injection_strategy ? *mode->injection_strategy : settings.injection.strategy;
  // Marked before the timings are moved into the delivery; deliver_result adds the inject stage
  // and logs the full line.
  timings.stage("history", now());
  delivery.summary = fmt::format(
      "stt {}/{}, cleanup {}{}, {} chars", shaped.provider,
      shaped.transcript.model.empty() ? std::string("-") : shaped.transcript.model,
      use_model ? cleanup_settings.polish.provider + "/" + cleanup_settings.polish.model : std::string("none"),
      cleanup.timed_out ? " (timed out)" : "", text::char_count(final_text));
  delivery.timings = std::move(timings);
  // The shared pointer lets the posted task be copied without copying the job. deliver_result
  // empties the job, so the task may deliver only once.
  auto posted = std::make_shared<DeliveryJob>(std::move(delivery));
  (void)pipeline::post_to_main([posted, shell = app.ref()] {
    // When the shell is gone by the time the task runs, the delivery is dropped.
    if (const auto use = shell.lock()) deliver_result(std::move(*posted));
  });

  // ---- side jobs ----
  auto shared = try_app_state(app);
  const settings::Settings fresh = pipeline::settings_snapshot(state);
  // The side jobs hold the shared state, which keeps it alive until they finish. Without a history
  // row none of them runs.
  if (entry_id && shared) {
    // The samples are moved into the task, so this has to come after the last use of
    // audio.samples; the recording's length needed further down is read from the substeps.
    if (!fresh.privacy.privacy_mode && fresh.history.enabled && fresh.history.store_audio) {
      (void)core::Runtime::global().spawn_blocking(
          [shared, samples = std::move(audio.samples), rate = audio.sample_rate, id = *entry_id]() mutable {
            keep_dictation_audio_task(*shared, std::move(samples), rate, id);
          });
    }
    std::vector<dictionary::TermUse> uses;
    if (settings.dictionary.enabled)
      uses = dictionary::terms_used_in(pipeline::shape::to_dictionary(settings.dictionary).terms, final_text);
    (void)core::Runtime::global().spawn_blocking(
        [shared, uses = std::move(uses)]() mutable { count_term_uses_task(*shared, std::move(uses)); });
    // Rows commit without a sync; the checkpoint that copies the log into the file and syncs it,
    // once the log is big enough, runs here, after the delivery was posted.
    (void)core::Runtime::global().spawn_blocking([shared] {
      if (auto g = shared->history.lock(); g && (*g)->has_value()) history::db::checkpoint_if_due(***g);
    });
  }

  if (shaped.routing) {
    const auto& d = shaped.routing->decision;
    // An uncertain decision does not replace the remembered language, so one doubtful dictation
    // leaves the last reliable value in place.
    if (std::holds_alternative<pipeline::session::Fixed>(d) || std::holds_alternative<pipeline::session::Confident>(d) ||
        std::holds_alternative<pipeline::session::Heard>(d)) {
      if (auto g = state.confident_language.lock()) **g = pipeline::session::primary_language(d);
    }
  }
  // Only a recording of at least 5000 ms sets the latest language; one of 4999 ms leaves the
  // earlier value.
  if (auto it = shaped.substeps.find(StageKey::Recording);
      it != shaped.substeps.end() && it->second >= kLongDictationMs && shaped.language) {
    if (auto g = state.latest_language.lock()) **g = *shaped.language;
  }
  core::log::info(kTarget, "dictation complete: {} chars, language {}", text::char_count(final_text),
                  shaped.language ? fmt::format("Some(\"{}\")", *shaped.language) : std::string("None"));
  // Words are counted once the job was posted, without waiting for the insertion's result; text
  // without words records no usage.
  if (const auto words = text::count_words(final_text); words > 0)
    account::usage::record_usage(app, account::usage::UsageKind::Dictation, words);
}

}  // namespace vorbellix::app
