#pragma once
// The finishing of a dictation: one stopped recording becomes delivered text. The task joins what
// the read-ahead transcribed while the user spoke, transcribes and shapes the tail, expands
// snippets, lets the clean-up gate decide whether the language model must clean the text, adapts
// it to a focused code editor, writes the history row and posts the delivery to the main thread;
// then it counts the dictionary terms and keeps the recording in the background.
//
// A task whose dictation was cancelled (the cancel generation moved on) still writes its row, but
// from then on never moves the pipeline, sends an event or ends a dictation: those belong to the
// newer dictation by then.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_fwd.hpp"
#include "dictionary/matching.hpp"
#include "pipeline/job.hpp"
#include "pipeline/language_note.hpp"
#include "pipeline/route.hpp"
#include "pipeline/shared_state.hpp"
#include "pipeline/stages.hpp"

namespace vorbellix::platform {
class Shell;
}

namespace vorbellix::app {

struct AppState;

inline constexpr std::string_view kOwnBundleId = "com.brindlet.vorbellix";
inline constexpr std::string_view kInsertEvent = "pipeline://insert";
inline constexpr std::string_view kResultEvent = "pipeline://result";
inline constexpr std::string_view kFreeModelOfferEvent = "polish://free-model-offer";

// Everything delivery needs, built by the finishing task and owned by the posted closure.
struct DeliveryJob {
  std::optional<std::int64_t> entry_id;
  platform::Shell* app = nullptr;
  std::string text;
  std::string pre_cleanup_text;
  std::vector<std::string> code_identifiers;
  std::vector<std::string> file_mentions;  // file names the code-editor step wrote as mentions
  std::string planned_engine;
  std::vector<pipeline::ModelSubstitution> substitutions;
  pipeline::StageTimings timings;
  std::string summary;
  pipeline::FrontApp front_app;
  std::optional<std::string> language;
  std::optional<std::string> fallback_engine;
  std::optional<pipeline::LanguageNote> language_note;
  std::chrono::steady_clock::time_point created_at{};
  std::uint32_t latency_ms = 0;
  bool own_app = false;
  bool polish_timed_out = false;
  bool polished = false;
  settings::InjectionStrategy injection_strategy = settings::InjectionStrategy::Clipboard;
};

// The finishing task of one stopped dictation (runs on the task runtime).
void finish_dictation(pipeline::DictationJob job);

// The main-thread delivery of a finished dictation.
void deliver_result(DeliveryJob job);

// ---- pieces of the two, each a plain function ----------------------------------------------------

// Logs how well the microphone delivered the hold: silent for a sound delivery without reopens or
// glitches, info for a sound one with them, a warning for a short one. True when sound.
bool check_microphone_delivery(std::size_t samples, std::uint32_t sample_rate, std::uint64_t recording_ms,
                               std::uint8_t reopens, std::uint64_t xruns);

// The sum of the sub-steps arming, prepare, stt, polish and inject.
std::uint32_t delivered_latency(const pipeline::StageMap& substeps);

// {"recording":2450,"prepare":12}: the sub-steps present, in key order.
std::string latency_json(const pipeline::StageMap& substeps);

// The engine that stood in for the planned one, when it is not a local engine of the automatic route.
std::optional<std::string> fallback_engine(std::string_view planned, std::string_view used);

// {"session_id": "", "raw", "polished", "latency_ms", "injected_ok"}, members in this order.
core::json::OrderedJson result_payload(const DeliveryJob& job, bool injected_ok);

// "dictation timing: {} ms from release to paste — {stages}{ (of which {substeps})}; {summary}"
std::string timing_line(const pipeline::StageTimings& timings, std::string_view summary);

// The substitution notice to show now, remembering it in `shown`; forgets the shown notices that no
// longer apply. None when every current notice was shown already.
std::optional<std::string> next_substitution_notice(std::vector<std::string>& shown,
                                                    const std::vector<pipeline::ModelSubstitution>& substitutions);

// The process-wide list of substitution notices already shown.
core::Guarded<std::vector<std::string>>& shown_fallback_notices();

// The side jobs after the delivery was posted: the dictionary terms of the text counted into the
// history (the term ranking refreshed every 50 counted dictations), and the recording stored in
// the dictation's row.
void count_term_uses_task(AppState& state, std::vector<dictionary::TermUse> uses);
void keep_dictation_audio_task(AppState& state, std::vector<float> samples, std::uint32_t rate, std::int64_t entry_id);

}  // namespace vorbellix::app
