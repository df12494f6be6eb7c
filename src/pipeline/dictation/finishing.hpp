#pragma once
// The stages of a dictation after the stop, the facts they hand on, and their pure pieces. Each
// stage is a short function that ends by calling the next; a stage that ends the dictation calls
// none:
//
//   stop_dictation (dictation worker; the capture thread hands the recording on) ->
//   finish_dictation (task runtime): transcribe -> gate -> cleanup -> record -> deliver ->
//   deliver_result (main thread): insert -> announce
//
// A dictation that was cancelled (the cancel generation moved on) still writes its row, but from
// then on never moves the pipeline, sends an event or ends a dictation: those belong to the newer
// dictation by then. DictationRun's moves check this.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/guarded.hpp"
#include "core/json_fwd.hpp"
#include "dictionary/matching.hpp"
#include "pipeline/ahead.hpp"
#include "pipeline/bar.hpp"
#include "pipeline/dictation/app_effects.hpp"
#include "pipeline/job.hpp"
#include "pipeline/language_note.hpp"
#include "pipeline/polish/cleanup_step.hpp"
#include "pipeline/route.hpp"
#include "pipeline/shape.hpp"
#include "pipeline/stages.hpp"
#include "pipeline/state.hpp"

namespace vorbellix::platform {
class Shell;
}

namespace vorbellix::pipeline {

// A count or a number of milliseconds in the 32 bits a history row keeps; the largest when more.
inline std::uint32_t saturate(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

struct SharedState;

inline constexpr std::string_view kOwnBundleId = "com.brindlet.vorbellix";
inline constexpr std::string_view kInsertEvent = "pipeline://insert";
inline constexpr std::string_view kResultEvent = "pipeline://result";

// One dictation on the finishing task, as it passes from stage to stage: each stage fills its
// part. Every pipeline move, event and end goes through its methods, which drop them once the
// dictation was cancelled or superseded.
struct DictationRun {
  DictationRun(DictationJob job, SharedState& state, std::shared_ptr<AppEffects> effects);

  bool current() const;
  void apply(PipelineEvent e) const;
  void send_state(PipelineState s) const;
  void error(std::string_view code, std::string message) const;
  void cue_error() const;
  void end() const;
  void bar(BarLook look) const;

  DictationJob job;
  platform::Shell& shell;
  SharedState& state;
  std::shared_ptr<AppEffects> effects;

  // transcribe
  front_app::FrontApp front;
  std::optional<settings::Mode> mode;
  std::optional<shape::ShapedTranscript> shaped;
  std::optional<polish::CleanedStretches> cleaned_ahead;
  // gate: the clean-up's input (snippets expanded), what it runs and with which settings
  std::string text;
  std::vector<std::string> terms;
  std::vector<std::string> transform_ids;
  std::vector<std::string> languages;
  std::vector<settings::Transform> transforms;
  settings::Settings cleanup_settings;
  bool use_model = false;
  // cleanup
  polish::CleanupStepResult cleanup;
  std::string final_text;
  CodeEditorText editor;
};

// The stages, in order (finish_dictation in pipeline/dictation.hpp runs the first).
void transcribe(DictationRun& run);
void gate(DictationRun& run);
void cleanup(DictationRun& run);
void record(DictationRun& run);
void deliver(DictationRun& run, std::optional<std::int64_t> entry_id);
// The side jobs once the delivery was posted: the recording kept in the row, the dictionary terms
// counted, the history checkpoint, the languages remembered and the usage recorded.
void after_delivery(DictationRun& run, std::optional<std::int64_t> entry_id);

// Everything delivery needs, built by the finishing task and owned by the posted closure.
struct DeliveryJob {
  std::optional<std::int64_t> entry_id;
  platform::Shell* app = nullptr;
  std::shared_ptr<AppEffects> effects;
  std::string text;
  std::string pre_cleanup_text;
  std::vector<std::string> code_identifiers;
  std::vector<std::string> file_mentions;  // file names the code-editor step wrote as mentions
  std::string planned_engine;
  std::vector<ModelSubstitution> substitutions;
  StageTimings timings;
  std::string summary;
  front_app::FrontApp front_app;
  std::optional<std::string> language;
  std::optional<std::string> fallback_engine;
  std::optional<LanguageNote> language_note;
  std::chrono::steady_clock::time_point created_at{};
  std::uint32_t latency_ms = 0;
  bool own_app = false;
  bool polish_timed_out = false;
  bool polished = false;
  settings::InjectionStrategy injection_strategy = settings::InjectionStrategy::Clipboard;
};

// The main-thread delivery of a finished dictation: inserts it, then tells how it went and ends
// the dictation.
void deliver_result(DeliveryJob job);

struct Inserted {
  bool delivered = false;
  bool pasted_elsewhere = false;  // through the injector into another application
};
// The text into the main window's page when the dictation was made in it, else through the
// injector; an injector failure is reported.
Inserted insert(SharedState& state, const DeliveryJob& job);

// ---- pure pieces of the stages ----------------------------------------------------------------

// Logs how well the microphone delivered the hold: silent for a sound delivery without reopens or
// glitches, info for a sound one with them, a warning for a short one. True when sound.
bool check_microphone_delivery(std::size_t samples, std::uint32_t sample_rate, std::uint64_t recording_ms,
                               std::uint8_t reopens, std::uint64_t xruns);

// The sum of the sub-steps arming, prepare, stt, polish and inject.
std::uint32_t delivered_latency(const StageMap& substeps);

// {"recording":2450,"prepare":12}: the sub-steps present, in key order.
std::string latency_json(const StageMap& substeps);

// The engine that stood in for the planned one, when it is not a local engine of the automatic route.
std::optional<std::string> fallback_engine(std::string_view planned, std::string_view used);

// {"session_id": "", "raw", "polished", "latency_ms", "injected_ok"}, members in this order.
core::json::OrderedJson result_payload(const DeliveryJob& job, bool injected_ok);

// "stt 120, cleanup 300": each stage as "{name} {ms}", joined with ", ".
std::string format_stage_timings(const std::vector<std::pair<std::string, std::uint32_t>>& stages);

// "dictation timing: {} ms from release to paste — {stages}{ (of which {substeps})}; {summary}"
std::string timing_line(const StageTimings& timings, std::string_view summary);

// The substitution notice to show now, remembering it in `shown`; forgets the shown notices that no
// longer apply. None when every current notice was shown already.
std::optional<std::string> next_substitution_notice(std::vector<std::string>& shown,
                                                    const std::vector<ModelSubstitution>& substitutions);

// The side jobs after the delivery was posted: the dictionary terms of the text counted into the
// history (the term ranking refreshed every 50 counted dictations), and the recording stored in
// the dictation's row.
void count_term_uses_task(SharedState& state, std::vector<dictionary::TermUse> uses);
void keep_dictation_audio_task(SharedState& state, std::vector<float> samples, std::uint32_t rate, std::int64_t entry_id);

}  // namespace vorbellix::pipeline
