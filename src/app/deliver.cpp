// Delivery of a finished dictation, on the main thread.
#include <limits>

#include "app/edit_watch.hpp"
#include "app/finish.hpp"
#include "app/insertion.hpp"
#include "app/state.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "history/dictation.hpp"
#include "inject/notices.hpp"
#include "pipeline/bar.hpp"
#include "pipeline/dictation.hpp"
#include "pipeline/events.hpp"
#include "pipeline/polish/app_surface.hpp"
#include "platform/shell.hpp"

namespace vorbellix::app {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib";
constexpr std::chrono::seconds kNoteShownFor{8};

// The address stored with the dictation wins. Otherwise the shared front app is asked, since an
// address can arrive after the dictation took its copy, but only while both bundle ids match: an
// application the user switched to meanwhile must not lend its address to this text.
std::optional<std::string> page_address(AppState& state, const pipeline::FrontApp& front) {
  if (front.page_url) return front.page_url;
  if (!front.bundle_id) return std::nullopt;
  auto g = state.front_app.lock();
  if (!g) return std::nullopt;
  const pipeline::FrontApp& now = **g;
  if (now.bundle_id && *now.bundle_id == *front.bundle_id) return now.page_url;
  return std::nullopt;
}

// The main window takes the text through its page when it is on screen, unless the scratchpad has
// the keyboard: that panel takes the text through the injector like any other application. A
// window question that fails counts as no.
bool sent_to_main_window(platform::Shell& app, const std::string& text) {
  if (app.has_window("scratchpad")) {
    auto focused = app.is_focused("scratchpad");
    if (focused && *focused) return false;
  }
  if (!app.has_window("main")) return false;
  auto visible = app.is_visible("main");
  if (!visible || !*visible) return false;
  // Checked before emitting, so that a refused name returns false and deliver_result still inserts
  // the text through the injector.
  if (!pipeline::valid_event_name(kInsertEvent)) return false;
  app.emit(kInsertEvent, core::json::Json(text));
  return true;
}

std::string join_steps(const std::vector<std::pair<std::string, std::uint32_t>>& steps) {
  std::vector<inject::StageTiming> list;
  list.reserve(steps.size());
  for (const auto& [name, ms] : steps) list.push_back({name, ms});
  return inject::format_stage_timings(list);
}

}  // namespace

// One list for the whole process, built on the first call and kept between dictations;
// next_substitution_notice relies on that memory to avoid repeating itself.
core::Guarded<std::vector<std::string>>& shown_fallback_notices() {
  static core::Guarded<std::vector<std::string>> shown{"fallback notices"};
  return shown;
}

// Returns at most one notice per call, the first in order that was not shown yet, and records it
// as shown. With shown = [A] and current notices A and B it returns B; the same input again
// returns nothing. When two are new, the second waits for the next dictation.
std::optional<std::string> next_substitution_notice(std::vector<std::string>& shown,
                                                    const std::vector<pipeline::ModelSubstitution>& substitutions) {
  std::vector<std::string> current;
  current.reserve(substitutions.size());
  for (const auto& s : substitutions) current.push_back(pipeline::fallback_notice(s));
  // A notice that no longer applies is forgotten, so if the same substitution comes back later it
  // is announced again.
  std::erase_if(shown, [&](const std::string& t) { return std::find(current.begin(), current.end(), t) == current.end(); });
  for (const auto& t : current) {
    if (std::find(shown.begin(), shown.end(), t) == shown.end()) {
      shown.push_back(t);
      return t;
    }
  }
  return std::nullopt;
}

core::json::OrderedJson result_payload(const DeliveryJob& job, bool injected_ok) {
  core::json::OrderedJson o = core::json::OrderedJson::object();
  o["session_id"] = "";
  o["raw"] = job.text;
  // The key is present either way: null tells the page that no model worked on the text, which
  // finish_dictation decides from the clean-up's result.
  o["polished"] = job.polished ? core::json::OrderedJson(job.text) : core::json::OrderedJson(nullptr);
  o["latency_ms"] = job.latency_ms;
  o["injected_ok"] = injected_ok;
  return o;
}

// Only the stages are summed. Substeps are parts of stages and stand in the parentheses, so adding
// them would count that time twice: stages of 40, 600 and 60 ms give 700 ms, whatever the substeps
// say.
std::string timing_line(const pipeline::StageTimings& timings, std::string_view summary) {
  std::uint64_t total = 0;
  for (const auto& [name, ms] : timings.stages) total += ms;
  // Summed in 64 bits and capped, so an absurd total shows as the largest 32-bit value instead of
  // wrapping to a small one.
  const auto sum = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
  const std::string of_which = timings.substeps.empty() ? std::string() : " (of which " + join_steps(timings.substeps) + ")";
  return fmt::format("dictation timing: {} ms from release to paste \u2014 {}{}; {}", sum, join_steps(timings.stages),
                     of_which, summary);
}

void deliver_result(DeliveryJob job) {
  platform::Shell& app = *job.app;
  AppState& state = app_state(app);
  const settings::Settings settings = pipeline::settings_snapshot(state);
  const auto surface = pipeline::polish::app_surface(job.front_app.bundle_id, page_address(state, job.front_app));

  // The window is asked only when the dictation was made in this application. Once the page took
  // the text, the injector below is skipped, so the text is not inserted twice.
  bool delivered = job.own_app && sent_to_main_window(app, job.text);
  // Kept apart from delivered: text taken by the main window's page counts as delivered, but must
  // not start an edit watch over the injector's last insertion.
  bool pasted_elsewhere = false;
  if (!delivered) {
    inject::InsertRequest request;
    request.strategy = job.injection_strategy;
    request.text = job.text;
    request.language = job.language;
    request.surface = surface;
    request.raw_text = job.pre_cleanup_text;
    request.file_names = job.file_mentions;
    auto inserted = insert_dictation(state, request);
    if (inserted) {
      delivered = true;
      pasted_elsewhere = true;
    } else {
      pipeline::emit_pipeline_error(app, "inject", inserted.error(), std::string("Grant Accessibility in System Settings"));
    }
  }

  bool note_sent = false;
  if (delivered) {
    // At most one message follows a delivery, in this order: engine fallback, model substitution,
    // polish timeout, language note. The substitution is looked up only without an engine
    // fallback; otherwise it would be marked as shown while the fallback message took its place.
    std::optional<std::string> substitution;
    if (!job.fallback_engine) {
      if (auto g = shown_fallback_notices().lock()) substitution = next_substitution_notice(**g, job.substitutions);
    }
    if (job.fallback_engine) {
      pipeline::emit_pipeline_error(app, "fallback",
                                    fmt::format("Transcribed with {} \u2014 {} did not answer", *job.fallback_engine,
                                                job.planned_engine),
                                    std::string("Check the provider in Settings"));
    } else if (substitution) {
      core::log::info(kTarget, "{} \u2014 the saved choice is kept", *substitution);
      pipeline::emit_pipeline_error(app, "fallback", *substitution, std::string("Open Settings"));
    } else if (job.polish_timed_out && settings.polish.on_timeout == settings::OnTimeout::ShowError) {
      pipeline::emit_pipeline_error(app, "polish", "Polish timed out \u2014 the raw transcript was inserted",
                                    std::string("Press the Polish shortcut to try again"));
    } else if (job.language_note) {
      (void)pipeline::emit_language_note(app, *job.language_note);
      note_sent = true;
    }
  }

  // One instant serves both the log line and the inject stage. The time since created_at includes
  // the wait for the main thread, because finish_dictation sets it before posting the job.
  const auto now = core::clock()->steady();
  core::log::info(kTarget, "injection took {} ms", pipeline::whole_ms(now - job.created_at));
  // The stage has to be added before timing_line reads the list, or the total would lack the
  // insertion.
  job.timings.stage("inject", now);
  core::log::info(kTarget, "{}", timing_line(job.timings, job.summary));
  if (pipeline::valid_event_name(kResultEvent)) app.emit(kResultEvent, result_payload(job, delivered));

  if (delivered && job.entry_id) {
    if (auto g = state.history.lock(); g && (*g)->has_value()) {
      if (auto ok = history::db::mark_injected(***g, *job.entry_id); !ok)
        core::log::error(kTarget, "could not update the history entry: {}", ok.error().message());
    }
  }
  if (!delivered) pipeline::play_cue(app, audio::feedback::SoundCue::Error, settings.general.sounds);
  // The user's corrections of a paste into another application teach the dictionary.
  if (pasted_elsewhere && job.entry_id && edit_watch_allowed(settings)) {
    // The record is copied and the lock released before the watch starts, so start_edit_watch runs
    // without holding last_insertion.
    std::optional<inject::LastInsertion> record;
    if (auto g = state.last_insertion.lock()) record = **g;
    if (record) start_edit_watch(state, *record, *job.entry_id);
  }

  pipeline::apply_pipeline_event(state.pipeline, pipeline::PipelineEvent::Delivered);
  pipeline::end_dictation(app);
  pipeline::refresh_bar(app, note_sent ? 1 : 0);
  if (note_sent) {
    // The timer keeps a reference it must lock, not the shell itself, because the application may
    // close within these eight seconds.
    core::Runtime::global().after(std::chrono::duration_cast<std::chrono::milliseconds>(kNoteShownFor),
                                  [shell = app.ref()] {
                                    const auto use = shell.lock();
                                    if (!use) return;
                                    const auto st = try_app_state(*use);
                                    // The bar is reset only when the pipeline is idle; a dictation
                                    // begun in the meantime owns the bar's look.
                                    if (st && pipeline::read_pipeline_state(st->pipeline) == pipeline::PipelineState::Idle)
                                      pipeline::refresh_bar(*use, 0);
                                  });
  }
}

}  // namespace vorbellix::app
