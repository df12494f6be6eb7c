/*
 * Picks, corrects and records the language of a meeting line. line_evidence and line_tuning turn
 * the running statistics and the audio into the input of the decision, settle_language tests a
 * doubtful decision with a real decode, and finish_routed_line corrects the result by script
 * before checking the line. note_line_language writes the statistics that dominant_language and
 * the hints read for later lines, so the order in which lines are finished affects the decisions
 * that follow.
 */
#include "meeting/live/transcribe_language.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "core/log.hpp"
#include "meeting/live/transcribe_checks.hpp"
#include "stt/language_engines.hpp"

namespace vorbellix::meeting::live {

namespace {

constexpr std::string_view kLanguageLog = "vorbellix_lib::meeting::transcribe";

std::optional<stt::EngineChoice> choice_for_language(stt::SpeechRouter& router, std::string_view language) {
  return router.engine_for_language(language, {}).chosen;
}

}  // namespace

// With 15000 ms of one language and 5000 ms of another, the share needed is 0.75 * 20000 = 15000,
// so the first is dominant. Another 5000 ms of the second raises it to 18750 and nothing is
// dominant.
std::optional<std::string> dominant_language(const LanguageStats& stats) {
  if (stats.per_language.empty()) return std::nullopt;
  std::uint64_t total = 0;
  const LanguageTime* top = nullptr;
  for (const LanguageTime& entry : stats.per_language) {
    total += entry.speech_ms;
    // A tie picks the later entry but cannot change the result, because two equal leaders hold at
    // most half of the total, below kDominantShare.
    if (top == nullptr || entry.speech_ms >= top->speech_ms) top = &entry;
  }
  const auto total_f = static_cast<float>(total);
  if (total_f >= kDominantTotalMs && static_cast<float>(top->speech_ms) >= kDominantShare * total_f)
    return top->language;
  return std::nullopt;
}

// An imposed language wins even for a long stretch. A short one takes the dominant language or,
// until there is one, that of the last long stretch; nullopt means no hint.
std::optional<std::string> line_language(const LanguageStats& stats, const std::optional<std::string>& imposed,
                                         std::int64_t duration_ms) {
  if (imposed) return imposed;
  if (duration_ms >= kLongStretchMs) return std::nullopt;
  if (auto dominant = dominant_language(stats)) return dominant;
  return stats.last_long_language;
}

stt::TranscribeOptions decode_hints(const std::optional<std::string>& language, std::span<const std::string> terms) {
  stt::TranscribeOptions options;
  options.vocabulary.assign(terms.begin(), terms.end());
  options.language = language;
  return options;
}

void note_line_language(LanguageStats& stats, const std::optional<std::string>& language, std::int64_t duration_ms) {
  // Overwritten by short lines too, and cleared by a line without a language; the other statistics
  // change for long stretches alone.
  stats.last_language = language;
  if (!language || duration_ms < kLongStretchMs) return;
  stats.last_long_language = language;
  const auto ms = static_cast<std::uint64_t>(duration_ms);
  for (LanguageTime& entry : stats.per_language) {
    if (entry.language == *language) {
      entry.speech_ms += ms;
      return;
    }
  }
  stats.per_language.push_back({*language, ms});
}

// The result refers into `decision`, which must outlive it. The explicit reference return type of
// the lambda keeps std::visit from handing back a copy.
const std::string& decided_language(const stt::route::LanguageDecision& decision) {
  return std::visit(
      [](const auto& d) -> const std::string& {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, stt::route::Uncertain>) return d.top;
        else if constexpr (std::is_same_v<D, stt::route::Unscored>) return d.guess;
        else return d.language;
      },
      decision);
}

stt::route::LanguageEvidence line_evidence(const Routed& speech, std::span<const float> samples,
                                           const LanguageStats& stats, const std::optional<std::string>& imposed) {
  // Computed from the sample count at 16 kHz: 80000 samples give 5000 ms, which is no longer below
  // kLongStretchMs, so the dominant language is not forced on them.
  const auto duration = static_cast<std::uint32_t>(static_cast<std::uint64_t>(samples.size()) * 1000 / 16000);
  const std::optional<std::string> dominant = dominant_language(stats);
  stt::route::LanguageEvidence evidence;
  evidence.languages = speech.languages;
  if (imposed) evidence.forced = imposed;
  else if (duration < kLongStretchMs) evidence.forced = dominant;
  // The previous line's language comes first, even if that line was short; the last long stretch
  // stands in when the previous line had none.
  evidence.first_hint = stats.last_language ? stats.last_language : stats.last_long_language;
  if (speech.router) evidence.langid = speech.router->identify_language(samples);
  evidence.sticky = dominant;
  evidence.duration_ms = duration;
  evidence.decide = speech.weigh_languages;
  return evidence;
}

// Of these values `confident` alone depends on the statistics; the others are the same for every
// line.
stt::route::LanguageTuning line_tuning(const LanguageStats& stats) {
  stt::route::LanguageTuning tuning;
  tuning.hint_weights = {0.6f, 0.6f, 0.55f};
  // A meeting's dominant language holds unless another language is all but certain.
  tuning.confident = dominant_language(stats) ? 0.999f : 0.9f;
  tuning.min_share_inside = 0.05f;
  tuning.min_p_outside = 0.5f;
  tuning.outside_min_ms = 3000;
  tuning.short_ms = 1000;
  tuning.strict_confident = 0.999f;
  tuning.stretch_confirm = 0.97f;
  return tuning;
}

stt::route::LanguageDecision decide_line_language(const Routed& speech, std::span<const float> samples,
                                                  const LanguageStats& stats,
                                                  const std::optional<std::string>& imposed,
                                                  const DecideLanguage& decide) {
  const stt::route::LanguageEvidence evidence = line_evidence(speech, samples, stats, imposed);
  const stt::route::LanguageTuning tuning = line_tuning(stats);
  // An empty function falls back to the standard decision, so a caller may pass nullptr.
  return decide ? decide(evidence, tuning) : stt::route::decide_language(evidence, tuning);
}

std::optional<SettledLine> settle_language(const stt::route::LanguageDecision& decision, const Routed& speech,
                                           const stt::AudioClip& clip, std::span<const std::string> terms) {
  const auto* uncertain = std::get_if<stt::route::Uncertain>(&decision);
  // Written as a negated comparison so that a NaN probability also ends here.
  if (uncertain == nullptr || !uncertain->second || !(uncertain->p < 0.9f) || !speech.router) return std::nullopt;
  const std::string& language = uncertain->top;
  const std::string& runner_up = *uncertain->second;
  // Two languages of one script cannot be told apart by the letters of the decoded text.
  if (script_of_language(language) == script_of_language(runner_up)) return std::nullopt;

  const std::pair<const std::string*, const std::string*> pairs[] = {{&language, &runner_up}, {&runner_up, &language}};
  for (const auto& [candidate, other] : pairs) {
    const auto choice = choice_for_language(*speech.router, *candidate);
    // The engine chosen for one language must also be able to write the other, and one that
    // accepts a language is passed over, since the hint would steer the very answer being tested.
    if (!choice || !stt::engine_supports_language(*choice, *other)) continue;
    std::shared_ptr<stt::SttEngine> engine = speech.router->engine_for_choice(*choice, *candidate);
    if (!engine || engine->capabilities().accepts_language) continue;
    const stt::TranscribeOptions options = decode_hints(*candidate, terms);
    auto decoded = engine->transcribe(clip, options);
    if (!decoded) {
      core::log::warn(kLanguageLog, "meeting line: settling {}/{} on {} failed ({})", language, runner_up,
                      stt::engine_choice_id(*choice), decoded.error().message());
      // A failed decode ends the attempt without trying the reversed pair, so at most one decode
      // runs per call.
      return std::nullopt;
    }
    const bool other_script = dominant_script(decoded->text) == script_of_language(*other);
    // With en as the candidate and ru as the other, a text mostly in the script of ru settles on
    // ru and any other outcome on en.
    std::string settled = other_script ? *other : *candidate;
    core::log::debug(kLanguageLog, "meeting line: {} at p {:.2f} or {}, {} wrote {}", language, uncertain->p, runner_up,
                     stt::engine_choice_id(*choice), settled);
    return SettledLine{std::move(settled), std::move(decoded->text), std::move(engine), *choice};
  }
  return std::nullopt;
}

std::optional<TranscribedLine> finish_routed_line(std::span<const std::string> languages, LanguageStats& stats,
                                                  std::string_view text, std::span<const std::string> terms,
                                                  std::int64_t duration_ms, const std::string& language,
                                                  std::uint8_t choice) {
  std::string chosen = language;
  if (const auto written = dominant_script(text); written && *written != script_of_language(language)) {
    for (const std::string& candidate : languages) {
      if (candidate != language && script_of_language(candidate) == *written) {
        core::log::debug(kLanguageLog, "meeting line: decoded as {}, written as {}", language, candidate);
        chosen = candidate;
        break;
      }
    }
  }
  // Noted with the corrected language and before the check, so the stretch counts in the
  // statistics whatever check_line returns.
  note_line_language(stats, chosen, duration_ms);
  return check_line(text, terms, duration_ms, chosen, choice);
}

}  // namespace vorbellix::meeting::live
