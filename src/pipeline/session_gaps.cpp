/*
 * Finds speech that Whisper's segments leave uncovered in a decoded run and decodes it again. The
 * dictation's speech stretches are clipped to the run, the segments' spans are subtracted, and
 * each gap that is long enough gets its own language and its own pass through the engine chain.
 * Text that mostly repeats the neighbouring segments is dropped. The rest is spliced between the
 * run's segments, with times moved back from the run to the dictation; if nothing new turns up,
 * the run is returned as it was.
 */
#include "pipeline/internal/session_gaps.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "pipeline/internal/session_chain.hpp"
#include "stt/route.hpp"

namespace vorbellix::pipeline::session {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::pipeline::session";
constexpr std::uint32_t kMarginMs = 100;

}  // namespace

// A cursor sweeps each stretch and reports what no span covers, which requires the spans in start
// order. A stretch of 0 to 5000 ms with spans 500 to 2000 and 3000 to 5000 leaves 0 to 500 and
// 2000 to 3000, each kept only if it reaches kMinGapMs.
std::vector<SpeechStretch> uncovered_gaps(std::vector<SpeechStretch> clipped, std::vector<SpeechStretch> spans) {
  std::stable_sort(spans.begin(), spans.end(),
                   [](const SpeechStretch& a, const SpeechStretch& b) { return a.start_ms < b.start_ms; });
  std::vector<SpeechStretch> gaps;
  const auto keep = [&](std::uint32_t from, std::uint32_t to) {
    if (to > from && to - from >= kMinGapMs) gaps.push_back({from, to});
  };
  for (const SpeechStretch& stretch : clipped) {
    std::uint32_t cursor = stretch.start_ms;
    for (const SpeechStretch& span : spans) {
      if (span.end_ms <= stretch.start_ms || span.start_ms >= stretch.end_ms) continue;
      if (cursor < span.start_ms) keep(cursor, span.start_ms);
      // The maximum keeps the cursor from moving back when a span lies inside an earlier one:
      // after 0 to 3000, a span of 1000 to 2000 leaves it at 3000.
      cursor = std::max(cursor, span.end_ms);
    }
    if (cursor < stretch.end_ms) keep(cursor, stretch.end_ms);
  }
  return gaps;
}

bool gap_is_new(std::string_view gap_text, std::string_view neighbours) {
  const std::vector<std::string> tokens = stt::route::word_tokens(gap_text);
  if (tokens.empty()) return false;
  std::vector<std::string> pool = stt::route::word_tokens(neighbours);
  std::size_t matches = 0;
  for (const std::string& token : tokens) {
    const auto hit = std::find(pool.begin(), pool.end(), token);
    if (hit == pool.end()) continue;
    ++matches;
    pool.erase(hit);  // each neighbour token matches at most once
  }
  // At least half the words found nearby makes the gap a repeat: 2 matches of 4 are rejected, 2 of
  // 5 are accepted. With no neighbours, any gap with a word is new.
  return matches * 2 < tokens.size();
}

namespace {

using Segments = std::vector<stt::local::whisper::SegmentRecord>;

// The dictation's speech stretches clipped to the run and made relative to its start.
std::vector<SpeechStretch> clip_to_run(const GapCheck& check) {
  const auto length_ms = static_cast<std::uint32_t>(check.samples.size() * 1000 / 16000);
  const std::uint32_t offset = check.offset_ms;
  std::vector<SpeechStretch> clipped;
  for (const SpeechStretch& s : check.stretches) {
    // For a run of 5000 ms at offset 10000, a stretch from 9000 to 12000 becomes 0 to 2000. The
    // comparison before the subtraction keeps the unsigned value from wrapping.
    const std::uint32_t start = s.start_ms > offset ? s.start_ms - offset : 0;
    const std::uint32_t end_abs = std::min<std::uint64_t>(s.end_ms, std::uint64_t{offset} + length_ms);
    const std::uint32_t end = end_abs > offset ? end_abs - offset : 0;
    // Stretches wholly outside the run collapse to an empty or reversed range and drop out here.
    if (start < end) clipped.push_back({start, end});
  }
  return clipped;
}

// The language a gap is decoded in: the dictation's fixed one, or one decided from the gap alone,
// where a confident guess under 0.9 counts as uncertain.
LanguageDecision gap_language(const GapCheck& check, std::span<const float> window, const TranscriptionRequest& request,
                              stt::SpeechRouter& router, GapResult& out) {
  if (check.fixed_language) return Fixed{*check.fixed_language};
  const std::optional<stt::LangIdResult> scores = router.identify_language(window);
  // The time is added to the shared result straight away, so it counts even if this gap is later
  // discarded.
  if (scores) add_time(out.language_id_ms, scores->elapsed_ms);
  stt::route::LanguageEvidence evidence;
  evidence.languages = request.candidate_languages;
  evidence.langid = scores;
  evidence.duration_ms = static_cast<std::uint32_t>(window.size() / 16);
  const auto* mode = std::get_if<AutoRouting>(&request.engine_mode);
  evidence.decide = mode == nullptr || mode->auto_detect;
  LanguageDecision decision = stt::route::decide_language(evidence);
  // Calling the decision uncertain has an effect later: `transcribe_in_language` then lets Whisper
  // listen before it settles on the language. A score of 0.85 takes that way, 0.9 does not.
  if (const auto* sure = std::get_if<Confident>(&decision); sure && sure->p < 0.9f)
    decision = Uncertain{sure->language, std::nullopt, sure->p};
  return decision;
}

// The segment that ends before the gap and the one that starts after it, each with 100 ms of slack.
std::string neighbour_text(const Segments& segments, const SpeechStretch& gap) {
  std::string neighbours;
  // Searched from the end, to find the closest segment before the gap. With the slack, one ending
  // at 1080 ms still counts as before a gap that starts at 1000.
  for (auto it = segments.rbegin(); it != segments.rend(); ++it)
    if (it->end_ms <= gap.start_ms + kMarginMs) {
      neighbours = it->text;
      break;
    }
  for (const auto& seg : segments)
    if (seg.start_ms + kMarginMs >= gap.end_ms) {
      neighbours = neighbours.empty() ? seg.text : neighbours + " " + seg.text;
      break;
    }
  return neighbours;
}

// One gap decoded on its own, or nothing when the decode fails or only repeats its neighbours.
std::optional<LanguageRun> decode_gap(const GapCheck& check, const SpeechStretch& gap, const Segments& segments,
                                      const TranscriptionRequest& request, stt::SpeechRouter& router,
                                      const stt::TranscribeOptions& base, GapResult& out) {
  const std::span<const float> window = window_with_margin(check.samples, gap.start_ms, gap.end_ms);
  const LanguageDecision decision = gap_language(check, window, request, router, out);
  // No identification time is passed on, since `gap_language` has already added it to `out`;
  // passing it here would invite counting it twice.
  auto result = transcribe_in_language(window, base, decision, std::nullopt, request, router);
  if (!result) {
    core::log::warn(kTarget, "a stretch Whisper left out could not be decoded: {}", result.error().message());
    return std::nullopt;
  }
  if (!gap_is_new(result->transcript.text, neighbour_text(segments, gap))) return std::nullopt;
  const std::uint32_t offset = check.offset_ms;
  // The chain works on its own copy of the decision and may settle on another language, so its
  // answer comes before the one decided here.
  const std::string language = result->language.value_or(primary_language(decision));
  const std::uint8_t engine = result->routing ? result->routing->engine_choice[0] : stt::kNoEngineChoice;
  core::log::info(kTarget, "coverage: Whisper left out {} ms at {} ms; decoded again as {} by {}",
                  gap.end_ms - gap.start_ms, offset + gap.start_ms, language,
                  engine == stt::kNoEngineChoice ? std::string_view("none")
                                                 : stt::engine_choice_id(static_cast<stt::EngineChoice>(engine)));
  return LanguageRun{language, result->transcript.text, offset + gap.start_ms, offset + gap.end_ms, engine};
}

// The run's own segments and the decoded gaps, in time order and merged.
std::vector<LanguageRun> splice_gaps(const GapCheck& check, const Segments& segments, std::vector<LanguageRun> gap_runs) {
  const std::uint32_t offset = check.offset_ms;
  std::vector<LanguageRun> runs;
  for (const auto& seg : segments)
    runs.push_back({check.run.language, seg.text, offset + seg.start_ms, offset + seg.end_ms, check.run.engine});
  for (LanguageRun& r : gap_runs) runs.push_back(std::move(r));
  // The gap runs were appended after all the segments, so they must be sorted into place before
  // neighbouring runs are merged.
  sort_runs(runs);
  return merge_runs(std::move(runs));
}

}  // namespace

GapResult recheck_whisper_gaps(const GapCheck& check, const TranscriptionRequest& request, stt::SpeechRouter& router,
                               const stt::TranscribeOptions& base) {
  GapResult alone{{check.run}, std::nullopt};
  // Only this one choice is rechecked; the WhisperKit choices return their run untouched.
  if (check.run.engine != static_cast<std::uint8_t>(stt::EngineChoice::Whisper)) return alone;
  const auto segments = router.whisper_segments(stt::EngineChoice::Whisper, check.run.language, check.run.text);
  if (!segments || segments->empty()) return alone;

  std::vector<SpeechStretch> spans;
  for (const auto& seg : *segments) spans.push_back({seg.start_ms, seg.end_ms});
  const std::vector<SpeechStretch> gaps = uncovered_gaps(clip_to_run(check), std::move(spans));
  if (gaps.empty()) return alone;

  GapResult out;
  std::vector<LanguageRun> gap_runs;
  for (const SpeechStretch& gap : gaps)
    if (auto run = decode_gap(check, gap, *segments, request, router, base, out)) gap_runs.push_back(std::move(*run));
  if (gap_runs.empty()) {
    // The run stays as it was, but the time spent identifying languages in the gaps is still
    // reported.
    alone.language_id_ms = out.language_id_ms;
    return alone;
  }
  out.runs = splice_gaps(check, *segments, std::move(gap_runs));
  out.spliced = true;
  return out;
}

}  // namespace vorbellix::pipeline::session
