/*
 * Turns speech that changes language partway into one transcript with a language for each part.
 * plan_switch_runs joins voiced stretches shorter than a second to a neighbour, decides a language
 * for each result and lays contiguous runs over the timeline; an empty plan means that no switch
 * was found. refine_switch_boundaries can then move the borders of such a plan, and
 * transcribe_switch_runs decodes the runs in order and needs at least one. Identification time
 * gathers in language_id_ms of the shared SwitchInputs, which transcription copies into its
 * routing, so it has to run last.
 */
#include "pipeline/internal/session_runs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/try.hpp"
#include "pipeline/internal/session_chain.hpp"
#include "pipeline/internal/session_gaps.hpp"
#include "text/white_space.hpp"
#include "text/words.hpp"

namespace vorbellix::pipeline::session {

namespace {

constexpr std::uint32_t kMinPlanningMs = 1000;
constexpr std::uint32_t kMarginMs = 100;
constexpr std::uint32_t kBoundaryMinMs = 500;
constexpr std::uint32_t kBoundaryMaxMs = 999;
constexpr std::uint32_t kOnsetFrames = 4;
constexpr std::size_t kEndAfterFrames = 5;

// Reversed ends count as 0 here and in gap, since the unsigned subtraction would otherwise wrap to
// a huge duration.
std::uint32_t length(const SpeechStretch& s) { return s.end_ms > s.start_ms ? s.end_ms - s.start_ms : 0; }
std::uint32_t gap(std::uint32_t from, std::uint32_t to) { return to > from ? to - from : 0; }
std::uint32_t samples_ms(std::size_t n) { return static_cast<std::uint32_t>(n * 1000 / 16000); }

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// At 16 kHz one millisecond is 16 samples, so 1000 to 1500 ms selects samples 16000 to 23999. Both
// ends are clamped to the buffer, a reversed range is empty, and the result points into the
// caller's samples.
std::span<const float> samples_between(std::span<const float> samples, std::uint64_t from_ms, std::uint64_t to_ms) {
  const std::size_t from = std::min<std::size_t>(from_ms * 16, samples.size());
  const std::size_t to = std::min<std::size_t>(to_ms * 16, samples.size());
  return samples.subspan(from, to > from ? to - from : 0);
}

std::span<const float> window_with_margin(std::span<const float> samples, std::uint32_t start_ms, std::uint32_t end_ms) {
  // A start inside the margin becomes 0 instead of wrapping, and the end is widened to 64 bits
  // before the addition so that it cannot overflow.
  return samples_between(samples, start_ms > kMarginMs ? start_ms - kMarginMs : 0, std::uint64_t{end_ms} + kMarginMs);
}

// Four voiced frames in a row open a stretch and five without voice close it. The result is empty
// when there is no factory or it yields no model.
std::vector<SpeechStretch> voiced_stretches(std::span<const float> samples, float sensitivity,
                                            const audio::VoiceModelFactory& voice_model) {
  std::vector<SpeechStretch> out;
  std::unique_ptr<audio::VoiceModel> model = voice_model ? voice_model() : nullptr;
  if (!model) return out;
  audio::VoiceDetector detector = audio::new_voice_detector(sensitivity, std::move(model));
  // Rounded up so that a partial last frame is examined too, padded with silence; close clamps to
  // the real sample count, so the padding never lengthens a stretch.
  const std::size_t frames = (samples.size() + audio::kVoiceFrame - 1) / audio::kVoiceFrame;
  const auto close = [&](std::size_t start, std::size_t last) {
    const std::size_t from = std::min(start * audio::kVoiceFrame, samples.size());
    const std::size_t to = std::min(last * audio::kVoiceFrame + audio::kVoiceFrame, samples.size());
    out.push_back({samples_ms(from), samples_ms(to)});
  };
  bool in_speech = false;
  std::uint32_t onset = 0;
  std::size_t start = 0, last = 0;
  std::vector<float> padded(audio::kVoiceFrame, 0.0f);
  for (std::size_t i = 0; i < frames; ++i) {
    std::span<const float> frame = samples.subspan(i * audio::kVoiceFrame);
    if (frame.size() < audio::kVoiceFrame) {
      std::fill(std::copy(frame.begin(), frame.end(), padded.begin()), padded.end(), 0.0f);
      frame = padded;
    } else {
      frame = frame.first(audio::kVoiceFrame);
    }
    const bool voiced = audio::voice_activity_step(detector, frame) == audio::FrameDecision::Voiced;
    if (!in_speech) {
      if (!voiced) {
        onset = 0;
        continue;
      }
      // The stretch starts at the first frame of the streak, not at the fourth that confirms it.
      if (onset++ == 0) start = i;
      if (onset >= kOnsetFrames) in_speech = true, last = i;
    } else if (voiced) {
      last = i;
    } else if (i - last >= kEndAfterFrames) {
      close(start, last);
      in_speech = false;
      onset = 0;
    }
  }
  if (in_speech) close(start, last);
  return out;
}

// Blank runs are dropped first, so equal runs also merge across a blank one. A merged run keeps
// the earlier entry's start, which relies on input in time order.
std::vector<LanguageRun> merge_runs(std::vector<LanguageRun> runs) {
  std::vector<LanguageRun> kept;
  for (LanguageRun& run : runs) {
    if (text::trim(run.text).empty()) continue;
    if (!kept.empty() && kept.back().language == run.language && kept.back().engine == run.engine) {
      LanguageRun& last = kept.back();
      last.text = text::join_text_pieces(last.text, run.text);
      last.end_ms = std::max(last.end_ms, run.end_ms);
      continue;
    }
    kept.push_back(std::move(run));
  }
  return kept;
}

void sort_runs(std::vector<LanguageRun>& runs) {
  std::stable_sort(runs.begin(), runs.end(), [](const LanguageRun& a, const LanguageRun& b) { return a.start_ms < b.start_ms; });
}

// An absent sum means that nothing was measured, which stays distinct from a measured 0.
void add_time(std::optional<float>& sum, std::optional<float> more) {
  if (more) sum = sum.value_or(0.0f) + *more;
}

std::string join_run_texts(const std::vector<LanguageRun>& runs) {
  std::string text;
  for (const LanguageRun& run : runs) {
    const std::string_view trimmed = text::trim(run.text);
    if (!trimmed.empty()) text = text::join_text_pieces(text, trimmed);
  }
  return text;
}

// Searches from the front again after each merge, because a merged stretch can still be under a
// second. Each round removes one stretch, so the loop ends with all long enough or a single one
// left, whatever its length.
std::vector<SpeechStretch> planning_stretches(std::vector<SpeechStretch> s) {
  for (;;) {
    if (s.size() <= 1) return s;
    const auto short_one = std::find_if(s.begin(), s.end(), [](const SpeechStretch& x) { return length(x) < kMinPlanningMs; });
    if (short_one == s.end()) return s;
    const std::size_t i = static_cast<std::size_t>(short_one - s.begin());
    std::size_t into;  // the neighbour it merges with
    if (i == 0) {
      into = 1;
    } else if (i + 1 == s.size()) {
      into = i - 1;
    } else {
      const std::uint32_t before = gap(s[i - 1].end_ms, s[i].start_ms);
      const std::uint32_t after = gap(s[i].end_ms, s[i + 1].start_ms);
      // The nearer neighbour wins and a tie goes to the earlier one: silences of 200 ms before and
      // 400 ms after join it to the previous stretch.
      into = after < before ? i + 1 : i - 1;
    }
    const std::size_t low = std::min(i, into), high = std::max(i, into);
    s[low] = {std::min(s[low].start_ms, s[high].start_ms), std::max(s[low].end_ms, s[high].end_ms)};
    s.erase(s.begin() + static_cast<std::ptrdiff_t>(high));
  }
}

std::vector<SwitchRun> plan_switch_runs(const SwitchInputs& c) {
  if (c.stretches.size() < 2) return {};
  const std::vector<SpeechStretch> stretches = planning_stretches(c.stretches);
  if (stretches.size() < 2) return {};
  const std::vector<std::string> candidates = base_languages(c.request.candidate_languages);
  const std::string& primary = primary_language(c.decision);
  const std::optional<std::string> dictation_base = base_language(primary);
  const bool base_is_candidate = dictation_base && contains(candidates, *dictation_base);

  stt::route::LanguageTuning strict;
  strict.confident = strict.strict_confident;

  std::vector<SwitchRun> runs;
  for (const SpeechStretch& stretch : stretches) {
    // Stays empty, leaving the stretch in the primary language, unless the strict verdict is
    // Confident in a candidate other than the dictation's base language.
    std::optional<std::pair<std::string, float>> foreign;
    if (length(stretch) >= kMinPlanningMs) {
      const auto cut = window_with_margin(c.samples, stretch.start_ms, stretch.end_ms);
      const std::optional<stt::LangIdResult> scores = c.router.identify_language(cut);
      if (scores) add_time(c.language_id_ms, scores->elapsed_ms);
      if (scores && base_is_candidate) {
        stt::route::LanguageEvidence evidence;
        evidence.languages = candidates;
        evidence.langid = scores;
        evidence.sticky = dictation_base;
        evidence.duration_ms = length(stretch);
        const LanguageDecision verdict = stt::route::decide_language(evidence, strict);
        if (const auto* sure = std::get_if<Confident>(&verdict);
            sure && sure->language != *dictation_base && contains(candidates, sure->language))
          foreign = std::pair(sure->language, sure->p);
      }
    }
    const std::string language = foreign ? foreign->first : primary;
    const std::optional<float> p = foreign ? std::optional(foreign->second) : std::nullopt;
    if (runs.empty()) {
      // Starting at 0 rather than at the first speech leaves no hole before the first run.
      runs.push_back({language, p, 0, stretch.end_ms});
    } else if (runs.back().language == language) {
      SwitchRun& last = runs.back();
      last.end_ms = stretch.end_ms;
      // A run of several stretches is only as sure as its weakest: 0.95 and 0.90 give 0.90.
      if (last.p && p)
        last.p = std::min(*last.p, *p);
      else if (p)
        last.p = p;
    } else {
      SwitchRun& last = runs.back();
      // The border falls in the middle of the silence: speech ending at 2800 ms and resuming at
      // 3200 ms gives 3000 ms for both runs.
      const std::uint32_t boundary = last.end_ms + gap(last.end_ms, stretch.start_ms) / 2;
      last.end_ms = boundary;
      runs.push_back({language, p, boundary, stretch.end_ms});
    }
  }
  runs.back().end_ms = std::max(runs.back().end_ms, c.speech_ms);
  if (runs.size() < 2) return {};
  return runs;
}

// Gives stretches of 500 to 999 ms, too short to be judged alone in planning, back to the foreign
// run beside them when they sound like its language. Both sides of a border change together, so
// the runs stay contiguous.
void refine_switch_boundaries(std::vector<SwitchRun>& runs, const SwitchInputs& c) {
  const std::string& primary = primary_language(c.decision);
  const std::vector<std::string> candidates = base_languages(c.request.candidate_languages);
  const std::vector<SpeechStretch>& all = c.stretches;
  const stt::route::LanguageTuning tuning;
  const auto confirmed = [&](const SpeechStretch& s, const std::string& language) {
    const std::uint32_t len = length(s);
    if (len < kBoundaryMinMs || len > kBoundaryMaxMs) return false;
    return stt::route::stretch_sounds_like(c.samples, s.start_ms, s.end_ms, language, candidates, c.router, tuning,
                                           c.language_id_ms);
  };
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (runs[r].language == primary) continue;
    if (r > 0 && runs[r - 1].language == primary) {
      const auto inside = stt::route::segments_in_window(all, 0, all.size(), {runs[r - 1].start_ms, runs[r - 1].end_ms});
      // Walks back from the border and stops at the first stretch not confirmed, so only speech
      // next to the foreign run moves; index 0 is never tried, which leaves the primary run a
      // stretch. With 0–2000 and 2200–2800 ms before a border at 3000, confirming the second moves
      // the border to 2100.
      for (std::size_t k = inside.size(); k-- > 1;) {
        const SpeechStretch& s = all[inside[k]];
        if (!confirmed(s, runs[r].language)) break;
        const SpeechStretch& before = all[inside[k - 1]];
        const std::uint32_t boundary = before.end_ms + gap(before.end_ms, s.start_ms) / 2;
        runs[r - 1].end_ms = boundary;
        runs[r].start_ms = boundary;
      }
    }
    if (r + 1 < runs.size() && runs[r + 1].language == primary) {
      const auto inside = stt::route::segments_in_window(all, 0, all.size(), {runs[r + 1].start_ms, runs[r + 1].end_ms});
      // The mirror case walks forward and spares the last stretch of the primary run.
      for (std::size_t k = 0; k + 1 < inside.size(); ++k) {
        const SpeechStretch& s = all[inside[k]];
        if (!confirmed(s, runs[r].language)) break;
        const SpeechStretch& after = all[inside[k + 1]];
        const std::uint32_t boundary = s.end_ms + gap(s.end_ms, after.start_ms) / 2;
        runs[r].end_ms = boundary;
        runs[r + 1].start_ms = boundary;
      }
    }
  }
}

std::string describe_runs(const std::vector<SwitchRun>& runs) {
  std::string out;
  for (const SwitchRun& run : runs) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}–{} ms", run.language, run.start_ms, run.end_ms);
  }
  return out;
}

core::Result<TranscriptionOutcome, stt::SttError> transcribe_switch_runs(const std::vector<SwitchRun>& runs,
                                                                         const SwitchInputs& c) {
  const std::string& primary = primary_language(c.decision);
  std::vector<LanguageRun> collected;
  std::vector<std::string> texts;  // union of the transcripts' lists, first occurrence first
  std::uint32_t counter = 0;
  // Lends the fields not rebuilt at the end: the outcome of the first primary-language run, or of
  // the first run when none is primary.
  std::optional<TranscriptionOutcome> main;
  bool main_in_primary = false;
  std::optional<float> gap_ms;

  for (const SwitchRun& planned : runs) {
    const std::span<const float> samples = samples_between(c.samples, planned.start_ms, planned.end_ms);
    const LanguageDecision decision =
        planned.language == primary ? c.decision : LanguageDecision{Confident{planned.language, planned.p.value_or(0.0f)}};
    // One failed run ends the whole call with its error, and the texts already collected are
    // dropped.
    auto result = VX_TRY(transcribe_in_language(samples, c.base, decision, std::nullopt, c.request, c.router));
    for (const std::string& t : result.transcript.unhinted_terms)
      if (!contains(texts, t)) texts.push_back(t);
    counter += result.transcript.elapsed_ms;
    const std::uint8_t engine = result.routing ? result.routing->engine_choice[0] : stt::kNoEngineChoice;
    LanguageRun run{result.language.value_or(planned.language), result.transcript.text, planned.start_ms,
                    planned.end_ms, engine};
    if (c.request.whisper_gap_check) {
      // The recheck answers with a list of runs that takes this one's place, and its
      // identification time is kept apart until the planning time has been copied.
      GapResult gaps = recheck_whisper_gaps(GapCheck{run, samples, planned.start_ms, c.stretches, std::nullopt},
                                            c.request, c.router, c.base);
      add_time(gap_ms, gaps.language_id_ms);
      for (LanguageRun& r : gaps.runs) collected.push_back(std::move(r));
    } else {
      collected.push_back(std::move(run));
    }
    const bool in_primary = planned.language == primary;
    if (!main) {
      main = std::move(result);
      main_in_primary = in_primary;
    } else if (!main_in_primary && in_primary) {
      main = std::move(result);
      main_in_primary = true;
    }
  }

  TranscriptionOutcome out = std::move(*main);
  // The texts are joined before merge_runs takes the list, which leaves collected moved from.
  out.transcript.text = join_run_texts(collected);
  out.transcript.unhinted_terms = std::move(texts);
  out.transcript.elapsed_ms = counter;
  Routing routing = out.routing ? std::move(*out.routing) : Routing{};
  routing.runs = merge_runs(std::move(collected));
  routing.language_id_ms = c.language_id_ms;
  add_time(routing.language_id_ms, gap_ms);
  out.routing = std::move(routing);
  return out;
}

}  // namespace vorbellix::pipeline::session
