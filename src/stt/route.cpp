/*
 * Decides which language a stretch of speech is in and supplies the score arithmetic and text
 * helpers around that. decide_language turns the hints into a prior over the user's languages,
 * lets a clearly foreign language win first, then combines the prior with the classifier's scores
 * in posterior and ranks the result. stretch_sounds_like reuses posterior with an even prior to
 * check one window of a recording. The functions keep no state between calls; what they need comes
 * in as arguments.
 */
#include "stt/route.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "llm/keys.hpp"
#include "models/languages.hpp"
#include "stt/language_engines.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"

namespace vorbellix::stt::route {

namespace {

namespace reg = models::registry;

constexpr std::array<std::pair<std::string_view, Script>, 30> kScripts{{
    {"ru", Script::Cyrillic}, {"uk", Script::Cyrillic}, {"be", Script::Cyrillic}, {"bg", Script::Cyrillic},
    {"sr", Script::Cyrillic}, {"mk", Script::Cyrillic}, {"kk", Script::Cyrillic}, {"ky", Script::Cyrillic},
    {"tg", Script::Cyrillic}, {"mn", Script::Cyrillic}, {"tt", Script::Cyrillic}, {"ba", Script::Cyrillic},
    {"zh", Script::Han},      {"yue", Script::Han},     {"ja", Script::Japanese}, {"ko", Script::Hangul},
    {"ar", Script::Arabic},   {"fa", Script::Arabic},   {"ur", Script::Arabic},   {"ps", Script::Arabic},
    {"sd", Script::Arabic},   {"ug", Script::Arabic},   {"hi", Script::Devanagari}, {"mr", Script::Devanagari},
    {"ne", Script::Devanagari}, {"sa", Script::Devanagari}, {"el", Script::Greek}, {"he", Script::Hebrew},
    {"yi", Script::Hebrew},   {"th", Script::Thai},
}};

constexpr std::uint32_t kStretchMarginMs = 100;
// Converts times to sample indices: 16,000 samples a second are 16 a millisecond.
constexpr std::size_t kSamplesPerMs = 16;

std::optional<std::size_t> index_of(const std::vector<std::string>& list, std::string_view value) {
  const auto it = std::find(list.begin(), list.end(), value);
  if (it == list.end()) return std::nullopt;
  return static_cast<std::size_t>(it - list.begin());
}

// A candidate's base code when the tag gives one and it is among the candidates.
std::optional<std::string> candidate_of(const std::optional<std::string>& tag, const std::vector<std::string>& candidates) {
  if (!tag) return std::nullopt;
  auto base = reg::base_language(*tag);
  if (!base || !index_of(candidates, *base)) return std::nullopt;
  return base;
}

// A key that orders floats as IEEE 754 totalOrder does (-NaN < -inf < ... < -0 < +0 < ... < +inf < NaN).
std::int32_t total_order_key(float f) {
  auto bits = std::bit_cast<std::int32_t>(f);
  // For a negative float the shift gives the mask 0x7FFFFFFF, which flips every bit but the sign,
  // so larger magnitudes sort lower; for a positive one the mask is 0. Thus -0 (0x80000000)
  // becomes -1, just below the 0 of +0.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

std::string fmt_p(float p) { return fmt::format("{}", p); }

bool is_heard_language(std::string_view code) {
  return std::find(kHeardLanguages.begin(), kHeardLanguages.end(), code) != kHeardLanguages.end();
}

bool is_cjk(char32_t c) {
  // Kana and the ideograph blocks up to U+FFFF. Hangul lies outside these ranges, so word_tokens
  // keeps Korean words whole.
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF);
}

}  // namespace

Script script_of_language(std::string_view tag) {
  const std::string_view base = text::base_language(tag);
  if (base.size() != 2 && base != "yue") return Script::Other;
  for (const auto& [code, script] : kScripts)
    if (code == base) return script;
  return Script::Other;
}

std::string debug_form(const std::optional<std::string>& value) {
  return value ? "Some(\"" + *value + "\")" : "None";
}

std::string debug_form(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", \"" : "\"") + list[i] + "\"";
  return out + "]";
}

std::string debug_form(const LanguageDecision& decision) {
  struct Form {
    std::string operator()(const Fixed& d) const { return "Fixed(\"" + d.language + "\")"; }
    std::string operator()(const Confident& d) const {
      return "Confident { language: \"" + d.language + "\", p: " + fmt_p(d.p) + " }";
    }
    std::string operator()(const Uncertain& d) const {
      return "Uncertain { top: \"" + d.top + "\", second: " + debug_form(d.second) + ", p: " + fmt_p(d.p) + " }";
    }
    std::string operator()(const Heard& d) const {
      return "Heard { language: \"" + d.language + "\", p: " + fmt_p(d.p) + " }";
    }
    std::string operator()(const Unscored& d) const {
      return "Unscored { guess: \"" + d.guess + "\", second: " + debug_form(d.second) + " }";
    }
  };
  // std::visit needs an overload for each alternative, so a new decision type does not compile
  // until it has a form above.
  return std::visit(Form{}, decision);
}

std::vector<std::size_t> rank_scores(std::span<const float> scores) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // Comparing integer keys keeps the order consistent even with NaN among the scores; a plain
    // float comparison would break what the sort requires. A positive NaN ranks first.
    return total_order_key(scores[a]) > total_order_key(scores[b]);
  });
  return order;
}

std::vector<float> softmax(std::span<const float> scores) {
  std::vector<float> out(scores.size(), 0.0f);
  float max = -std::numeric_limits<float>::infinity();
  for (const float s : scores)
    if (!std::isnan(s) && s > max) max = s;
  // Empty input and scores that are all minus infinity leave max at minus infinity, and one plus
  // infinity makes it infinite; each case returns the zeros.
  if (!std::isfinite(max)) return out;
  float sum = 0.0f;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow. Scores 2 and 1
    // give 1 and 0.368, then 0.731 and 0.269 after the division. A score of minus infinity becomes
    // 0.
    out[i] = std::exp(scores[i] - max);
    sum += out[i];
  }
  for (float& v : out) v /= sum;
  return out;
}

std::optional<std::vector<float>> posterior(const std::vector<std::string>& candidates, const LangIdResult& langid,
                                            std::span<const float> prior) {
  const float neg_inf = -std::numeric_limits<float>::infinity();
  // A candidate the classifier has no label or score for keeps minus infinity and so ends with
  // probability 0. The softmax runs over the candidates alone, so their shares sum to one however
  // little of the whole they hold.
  std::vector<float> scores(candidates.size(), neg_inf);
  bool any_finite = false;
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    if (!langid.labels) break;
    const auto& labels = *langid.labels;
    const auto it = std::find(labels.begin(), labels.end(), candidates[c]);
    if (it == labels.end()) continue;
    const auto at = static_cast<std::size_t>(it - labels.begin());
    if (at < langid.scores.size()) scores[c] = langid.scores[at];
    any_finite = any_finite || std::isfinite(scores[c]);
  }
  if (!any_finite) return std::nullopt;
  std::vector<float> probabilities = softmax(scores);
  const std::size_t n = std::min(probabilities.size(), prior.size());
  std::vector<float> products(n);
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    products[i] = probabilities[i] * prior[i];
    sum += products[i];
  }
  // When the prior wipes out every product, or the sum is otherwise unusable as a divisor, the
  // unweighted probabilities stand. Normally 0.8 and 0.2 with priors 0.4 and 0.6 give 0.32 and
  // 0.12, then 0.727 and 0.273.
  if (!std::isnormal(sum) || sum < 0.0f) return probabilities;
  for (float& v : products) v /= sum;
  return products;
}

namespace {

// Each candidate's prior: even, then weighted towards each hint in turn, summing to one.
std::vector<float> hint_prior(const LanguageEvidence& evidence, const LanguageTuning& tuning,
                              const std::vector<std::string>& candidates) {
  const std::size_t n = candidates.size();
  std::vector<float> prior(n, 1.0f);
  // A lone candidate needs no weighting, and n - 1 below would be 0.
  if (n <= 1) return prior;
  const std::array<const std::optional<std::string>*, 3> hints{&evidence.first_hint, &evidence.second_hint,
                                                                &evidence.third_hint};
  for (std::size_t h = 0; h < hints.size(); ++h) {
    const auto hint = candidate_of(*hints[h], candidates);
    if (!hint) continue;
    const float w = tuning.hint_weights[h];
    const std::size_t k = *index_of(candidates, *hint);
    // The hinted language gets w and the others share the rest: 0.6 among three languages gives
    // 0.6, 0.2, 0.2. With two languages and the default weights, first and second hints that
    // disagree cancel out at 0.24 each, and the third, at 0.55, tips the balance.
    for (std::size_t i = 0; i < n; ++i) prior[i] *= i == k ? w : (1.0f - w) / static_cast<float>(n - 1);
  }
  const float sum = std::accumulate(prior.begin(), prior.end(), 0.0f);
  for (float& v : prior) v /= sum;
  return prior;
}

// A long enough stretch whose scores give the candidates too small a share is heard as the top
// language outside them, when that one is likely enough and one the engines can hear.
std::optional<Heard> heard_outside(const LanguageEvidence& evidence, const LanguageTuning& tuning,
                                   const std::vector<std::string>& candidates, const LangIdResult& langid) {
  if (evidence.duration_ms < tuning.outside_min_ms || !langid.labels) return std::nullopt;
  // This softmax covers all the classifier's labels, unlike the one in posterior, so the
  // candidates' share of the whole can be measured.
  const std::vector<float> probabilities = softmax(langid.scores);
  const auto& labels = *langid.labels;
  const std::size_t m = std::min(labels.size(), probabilities.size());
  float share = 0.0f;
  for (std::size_t i = 0; i < m; ++i)
    if (index_of(candidates, labels[i])) share += probabilities[i];
  if (share >= tuning.min_share_inside || m == 0) return std::nullopt;
  std::size_t top = 0;
  // Of equal probabilities the last label wins here, whereas rank_scores prefers the first.
  for (std::size_t i = 1; i < m; ++i)
    if (probabilities[i] >= probabilities[top]) top = i;
  const float p = probabilities[top];
  if (p >= tuning.min_p_outside && !index_of(candidates, labels[top]) && is_heard_language(labels[top]))
    return Heard{labels[top], p};
  return std::nullopt;
}

}  // namespace

LanguageDecision decide_language(const LanguageEvidence& evidence, const LanguageTuning& tuning) {
  // A forced tag without a usable base code is ignored and the normal decision follows.
  if (evidence.forced)
    if (auto forced = reg::base_language(*evidence.forced)) return Fixed{std::move(*forced)};
  const std::vector<std::string> candidates = reg::base_languages(evidence.languages);
  // At least one candidate is required: front() here and prior_rank[0] below are read without a
  // check.
  if (!evidence.decide) return Fixed{candidates.front()};

  const std::size_t n = candidates.size();
  const std::vector<float> prior = hint_prior(evidence, tuning, candidates);
  const std::vector<std::size_t> prior_rank = rank_scores(prior);
  // The best language by hints alone; on a tie, and so with no hints at all, the earlier candidate
  // wins.
  const std::string& guess = candidates[prior_rank[0]];
  const std::optional<std::string> second = n >= 2 ? std::optional(candidates[prior_rank[1]]) : std::nullopt;
  const std::optional<std::string> sticky = candidate_of(evidence.sticky, candidates);

  // Without a classifier result the p reported is only the prior. A sticky language wins outright;
  // otherwise the guess counts as settled only for a short stretch or a single candidate.
  if (!evidence.langid) {
    if (sticky) return Confident{*sticky, prior[*index_of(candidates, *sticky)]};
    if (evidence.duration_ms >= tuning.short_ms && n >= 2) return Unscored{guess, second};
    return Confident{guess, prior[prior_rank[0]]};
  }
  const LangIdResult& langid = *evidence.langid;
  // This comes before the sticky check, so a clearly heard outside language overrides a sticky
  // one.
  if (auto heard = heard_outside(evidence, tuning, candidates, langid)) return std::move(*heard);

  const auto post = posterior(candidates, langid, prior);
  // No candidate has a finite score, so even a sticky language is passed over for the guess from
  // the hints.
  if (!post) return Unscored{guess, second};
  const std::vector<std::size_t> rank = rank_scores(*post);
  const std::string& top = candidates[rank[0]];
  const float p = (*post)[rank[0]];

  if (sticky) {
    // Only a different language at 0.9 or more (by default) displaces the sticky one. With "de"
    // sticky and "en" at 0.85 of two candidates, the answer stays "de" with p 0.15.
    if (top != *sticky && p >= tuning.confident) return Confident{top, p};
    return Confident{*sticky, (*post)[*index_of(candidates, *sticky)]};
  }
  if (p >= tuning.confident) return Confident{top, p};
  // Under a second by default, an unsure classifier is not trusted over the hints: their guess is
  // returned, with its posterior as p.
  if (evidence.duration_ms < tuning.short_ms) return Confident{guess, (*post)[prior_rank[0]]};
  return Uncertain{top, rank.size() >= 2 ? std::optional(candidates[rank[1]]) : std::nullopt, p};
}

bool stretch_sounds_like(std::span<const float> recording, std::uint32_t start_ms, std::uint32_t end_ms,
                         std::string_view language, const std::vector<std::string>& user_languages,
                         SpeechRouter& router, const LanguageTuning& tuning, std::optional<float>& identification_ms) {
  // The start is clamped at 0 before subtracting and the end is widened before adding, so neither
  // wraps. A window of 1500 to 2500 ms becomes samples 22400 to 41600, cut to the recording's
  // length.
  const std::size_t from =
      std::min<std::size_t>((start_ms > kStretchMarginMs ? start_ms - kStretchMarginMs : 0) * kSamplesPerMs, recording.size());
  const std::size_t to =
      std::min<std::size_t>((static_cast<std::size_t>(end_ms) + kStretchMarginMs) * kSamplesPerMs, recording.size());
  const std::span<const float> cut = from < to ? recording.subspan(from, to - from) : std::span<const float>{};
  const auto result = router.identify_language(cut);
  if (!result) return false;
  // The time counts even if the answer below is no; a failed identification leaves the total as it
  // was.
  identification_ms = identification_ms.value_or(0.0f) + result->elapsed_ms;
  const std::vector<std::string> candidates = reg::base_languages(user_languages);
  const auto at = index_of(candidates, language);
  // The language must match a base code exactly. Leaving here also keeps an empty candidate list
  // from reaching the division below.
  if (!at) return false;
  // An even prior leaves the verdict to the classifier alone. With one user language its share is
  // 1 whenever its score is finite, so the check then passes.
  const std::vector<float> uniform(candidates.size(), 1.0f / static_cast<float>(candidates.size()));
  const auto post = posterior(candidates, *result, uniform);
  if (!post || *at >= post->size()) return false;
  return (*post)[*at] >= tuning.stretch_confirm;
}

std::vector<std::size_t> segments_in_window(std::span<const TimedSpan> segments, std::size_t first, std::size_t last,
                                            TimedSpan window) {
  std::vector<std::size_t> out;
  last = std::min(last, segments.size());
  // Both edges are inclusive: a segment equal to the window counts, one that overlaps an edge does
  // not.
  for (std::size_t i = first; i < last; ++i)
    if (segments[i].start_ms >= window.start_ms && segments[i].end_ms <= window.end_ms) out.push_back(i);
  return out;
}

std::vector<std::string> word_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  const auto flush = [&] {
    if (!current.empty()) tokens.push_back(std::exchange(current, {}));
  };
  char32_t mapped[3];
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Utf8Char c = text::decode_at(text, pos);
    pos += c.len;
    if (is_cjk(c.cp)) {
      // The run collected so far is emitted first to keep the tokens in text order: "Hi 世界2" gives
      // "hi", "世", "界", "2".
      flush();
      std::string alone;
      text::append_utf8(alone, c.cp);
      tokens.push_back(std::move(alone));
    } else if (text::is_letter_or_digit(c.cp)) {
      const std::size_t n = text::full_lower(c.cp, mapped);
      for (std::size_t k = 0; k < n; ++k) text::append_utf8(current, mapped[k]);
    } else {
      flush();
    }
  }
  // Text that ends in a letter or digit still has its last run pending.
  flush();
  return tokens;
}

std::size_t count_chars(std::string_view text, std::u32string_view set) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Utf8Char c = text::decode_at(text, pos);
    pos += c.len;
    // Each occurrence counts, by code point and not by byte.
    if (set.find(c.cp) != std::u32string_view::npos) ++n;
  }
  return n;
}

bool has_api_key(const account::RuntimeSource& keys, std::string_view provider_id) {
  const auto key = llm::api_key_for(keys, provider_id);
  return key && !key->empty();
}

}  // namespace vorbellix::stt::route
