// The record: the text adapted to a focused code editor, the history row written, the dictation
// remembered for the shortcuts that act on the last one; after the delivery was posted, the side
// jobs that keep its recording, count its terms and remember its languages.
#include <algorithm>
#include <limits>

#include "audio/compress.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/runtime.hpp"
#include "text/utf8.hpp"
#include "text/words.hpp"
#include "history/db.hpp"
#include "history/dictation.hpp"
#include "pipeline/dictation/finishing.hpp"
#include "pipeline/polish/polish.hpp"
#include "pipeline/shared_state.hpp"
#include "pipeline/term_ranking.hpp"
#include "vorbellix_sync/ids.hpp"

namespace vorbellix::pipeline {

namespace {

// Finishes a cleaned dictation through one shared DictationRun. record first fixes final_text,
// which the history row, the last-dictation slot and the later term and word counts all read, then
// writes the row and hands its id to deliver. after_delivery takes that same id: with one it
// starts the row's background jobs, without one it still remembers languages and usage. The
// history database is reached only under its lock, and each background job takes that lock for
// itself.
constexpr std::string_view kTarget = "vorbellix_lib";
// Counts finished term-use jobs, not terms: a dictation that used no dictionary term moves the
// count too.
constexpr std::uint32_t kRankingRefreshEvery = 50;
// Inclusive: a recording of 5000 ms counts as long, one of 4999 ms does not.
constexpr std::uint64_t kLongDictationMs = 5000;

core::rfc3339::Instant instant_now(const core::Clock& clock) {
  return core::rfc3339::Instant(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()));
}

// The text as the code editor in front wants it, when the dictation was made in one.
void adapt_to_editor(DictationRun& run) {
  // Set before the early return, so a dictation made outside a code editor still has its final
  // text.
  run.final_text = run.cleanup.text;
  if (polish::app_surface(run.front.bundle_id, run.front.page_url) != front_app::AppSurface::Code) return;
  run.editor = run.effects->adapt_to_code_editor(run.final_text, run.front, run.cleanup_settings);
  if (run.editor.rewritten) run.final_text = *run.editor.rewritten;
}

// The confidence stays unset without routing, and also for a decision such as Fixed that carries
// no probability here.
void fill_language(history::DictationRow& row, const shape::ShapedTranscript& shaped) {
  row.language = shaped.language;
  if (!shaped.routing) return;
  const auto& d = shaped.routing->decision;
  if (const auto* c = std::get_if<session::Confident>(&d)) row.language_confidence = c->p;
  if (const auto* u = std::get_if<session::Uncertain>(&d)) row.language_confidence = u->p;
  if (const auto* h = std::get_if<session::Heard>(&d)) row.language_confidence = h->p;
  row.language_low_confidence = session::is_low_confidence(d);
}

history::DictationRow history_row(const DictationRun& run) {
  const shape::ShapedTranscript& shaped = *run.shaped;
  history::DictationRow row;
  if (run.mode) row.mode_id = run.mode->id;
  row.app_bundle_id = run.front.bundle_id;
  // Not the bare transcript: gate has already expanded the snippets in run.text.
  row.raw_text = run.text;
  // Filled whenever the model ran, even if it changed nothing, and also when rules or the editor
  // alone altered the text. Left unset, it means the raw text was the final one.
  if (run.cleanup.model_used || run.final_text != run.text) row.polished_text = run.final_text;
  row.stt_provider = shaped.provider;
  row.stt_model = shaped.transcript.model.empty() ? run.job.settings.stt.active_model : shaped.transcript.model;
  if (run.cleanup.model_used) {
    row.llm_provider = run.cleanup_settings.polish.provider;
    row.llm_model = run.cleanup_settings.polish.model;
  }
  row.latency_ms_json = latency_json(shaped.substeps);
  row.cost_usd = run.cleanup.cost_usd;
  fill_language(row, shaped);
  row.applied.dictionary = saturate(shaped.dictionary_changes);
  row.applied.transforms = run.cleanup.applied;
  return row;
}

std::optional<std::int64_t> write_history_row(DictationRun& run) {
  // Settings are read afresh instead of from the job, so privacy mode switched on during the
  // dictation still prevents the row. No result means no row for whatever reason, and record goes
  // on to deliver the text all the same.
  const settings::Settings fresh = settings_snapshot(run.state);
  if (fresh.privacy.privacy_mode || !fresh.history.enabled) return std::nullopt;
  const history::DictationRow row = history_row(run);
  auto g = run.state.history.lock();
  if (!g || !(*g)->has_value()) return std::nullopt;
  const auto now = instant_now(*run.state.clock);
  const std::int64_t ms = core::rfc3339::unix_ms(now);
  std::optional<std::string> sync_id;
  // A clock before 1970 gives negative milliseconds, which the unsigned cast would turn into a
  // huge number, so -5 becomes 0. If no id can be made, the row is written without one.
  if (auto made = vorbellix_sync::new_sync_id(static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)))) sync_id = *made;
  auto id = history::db::insert_dictation(***g, row, core::rfc3339::format_utc(now), sync_id);
  if (!id) {
    core::log::error(kTarget, "could not record the transcript: {}", id.error().message());
    return std::nullopt;
  }
  return *id;
}

// The row's recording, its dictionary terms and the log's checkpoint, each on the blocking pool.
void spawn_row_jobs(DictationRun& run, std::int64_t entry_id) {
  // The jobs capture this handle and their own data, never the run, because they may outlive it.
  auto shared = try_shared_state(run.shell);
  if (!shared) return;
  const settings::Settings fresh = settings_snapshot(run.state);
  // Needs a run whose capture succeeded, as the audio is dereferenced unchecked. The samples are
  // moved into the job below, so nothing may read them from the run afterwards.
  CapturedAudio& audio = *run.job.audio;
  if (!fresh.privacy.privacy_mode && fresh.history.enabled && fresh.history.store_audio) {
    (void)core::Runtime::global().spawn_blocking(
        [shared, samples = std::move(audio.samples), rate = audio.sample_rate, id = entry_id]() mutable {
          keep_dictation_audio_task(*shared, std::move(samples), rate, id);
        });
  }
  // Stays empty when the dictionary is off, yet the job is still started so that the ranking count
  // advances.
  std::vector<dictionary::TermUse> uses;
  if (run.job.settings.dictionary.enabled)
    uses = dictionary::terms_used_in(shape::to_dictionary(run.job.settings.dictionary).terms, run.final_text);
  (void)core::Runtime::global().spawn_blocking(
      [shared, uses = std::move(uses)]() mutable { count_term_uses_task(*shared, std::move(uses)); });
  // Rows commit without a sync; the checkpoint that copies the log into the file and syncs it,
  // once the log is big enough, runs here, after the delivery was posted.
  (void)core::Runtime::global().spawn_blocking([shared] {
    if (auto g = shared->history.lock(); g && (*g)->has_value()) history::db::checkpoint_if_due(***g);
  });
}

// The decided language and the language of a long dictation, for the route of later dictations.
void remember_languages(DictationRun& run) {
  // An uncertain decision leaves the earlier confident language in place. The long-dictation check
  // below does not depend on routing.
  const shape::ShapedTranscript& shaped = *run.shaped;
  if (shaped.routing) {
    const auto& d = shaped.routing->decision;
    if (std::holds_alternative<session::Fixed>(d) || std::holds_alternative<session::Confident>(d) ||
        std::holds_alternative<session::Heard>(d)) {
      if (auto g = run.state.dictation.confident_language.lock()) **g = session::primary_language(d);
    }
  }
  if (auto it = shaped.substeps.find(StageKey::Recording);
      it != shaped.substeps.end() && it->second >= kLongDictationMs && shaped.language) {
    if (auto g = run.state.dictation.latest_language.lock()) **g = *shaped.language;
  }
}

}  // namespace

void record(DictationRun& run) {
  adapt_to_editor(run);
  run.send_state(PipelineState::Injecting);
  if (run.cleanup.model_used) run.effects->remember_ai_edit(run.text, run.final_text);
  const std::optional<std::int64_t> entry_id = write_history_row(run);
  // Checked after the row is written, so a dictation cancelled by now keeps its history row but is
  // neither remembered as the last one nor delivered.
  if (!run.current()) {
    // The cancel already ended this dictation; a newer one may be running by now.
    core::log::info(kTarget, "result discarded: cancelled while transcribing");
    return;
  }
  if (auto g = run.state.dictation.last_dictation.lock()) {
    **g = LastDictation{run.job.translate_transform ? run.final_text : run.text, run.final_text, run.transform_ids};
  }
  deliver(run, entry_id);
}

void after_delivery(DictationRun& run, std::optional<std::int64_t> entry_id) {
  if (entry_id) spawn_row_jobs(run, *entry_id);
  remember_languages(run);
  const std::string& text = run.final_text;
  const auto& language = run.shaped->language;
  core::log::info(kTarget, "dictation complete: {} chars, language {}", text::char_count(text),
                  language ? fmt::format("Some(\"{}\")", *language) : std::string("None"));
  if (const auto words = text::count_words(text); words > 0) run.effects->record_usage(words);
}

void count_term_uses_task(SharedState& state, std::vector<dictionary::TermUse> uses) {
  auto g = state.history.lock();
  if (!g || !(*g)->has_value()) return;
  history::HistoryDb& h = ***g;
  if (!uses.empty()) {
    if (auto ok = history::db::count_term_uses(h, uses, core::rfc3339::format_utc(instant_now(*state.clock))); !ok)
      core::log::warn(kTarget, "could not count this dictation's dictionary terms: {}", ok.error().message());
  }
  // fetch_add returns the old value, hence the + 1: an old count of 49 makes 50, which resets the
  // counter and refreshes the ranking. The history lock is still held here, so two jobs cannot
  // both reach the limit.
  if (state.dictation.term_use_count.fetch_add(1) + 1 >= kRankingRefreshEvery) {
    state.dictation.term_use_count.store(0);
    dictionary_term_ranking(h.conn, *state.dictation.term_ranking);
  }
}

void keep_dictation_audio_task(SharedState& state, std::vector<float> samples, std::uint32_t rate, std::int64_t entry_id) {
  // Compressed before the history lock is taken, so that a long recording does not keep other
  // users of the database waiting.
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

}  // namespace vorbellix::pipeline
