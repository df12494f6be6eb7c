#pragma once
// The spoken-language decision and the small language services around it: weighing what is known
// beforehand (the user's languages, weighted hints, a language that should stick) against what the
// classifier heard, and the helpers the pipeline uses around mixed-language speech.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "account/runtime_source.hpp"
#include "stt/langid.hpp"

namespace vorbellix::stt {
class SpeechRouter;
}

namespace vorbellix::stt::route {

// Script families of a language tag, by its base subtag (the part before the first "_" or "-").
enum class Script : std::uint8_t {
  Other = 0,  // every language written in Latin letters, and every tag not listed
  Cyrillic = 1,
  Han = 2,
  Japanese = 3,
  Hangul = 4,
  Arabic = 5,
  Devanagari = 6,
  Greek = 7,
  Hebrew = 8,
  Thai = 9,
};

// Exact byte comparison of the base subtag; a base that is not two letters long (other than "yue")
// is Other.
Script script_of_language(std::string_view tag);

// ---- the decision ----------------------------------------------------------------------------

struct Fixed {
  std::string language;
  bool operator==(const Fixed&) const = default;
};
struct Confident {
  std::string language;
  float p = 0.0f;
  bool operator==(const Confident&) const = default;
};
struct Uncertain {
  std::string top;
  std::optional<std::string> second;
  float p = 0.0f;
  bool operator==(const Uncertain&) const = default;
};
struct Heard {
  std::string language;
  float p = 0.0f;
  bool operator==(const Heard&) const = default;
};
struct Unscored {
  std::string guess;
  std::optional<std::string> second;
  bool operator==(const Unscored&) const = default;
};
using LanguageDecision = std::variant<Fixed, Confident, Uncertain, Heard, Unscored>;

// The debug forms of log lines: Fixed("de"), Confident { language: "en", p: 0.93 }, Some("de"), None,
// ["en", "de"].
std::string debug_form(const LanguageDecision& decision);
std::string debug_form(const std::optional<std::string>& value);
std::string debug_form(const std::vector<std::string>& list);

struct LanguageEvidence {
  std::vector<std::string> languages;  // reduced to unique base codes, never empty
  std::optional<std::string> forced;
  std::optional<std::string> first_hint;
  std::optional<std::string> second_hint;
  std::optional<std::string> third_hint;
  std::optional<LangIdResult> langid;
  std::optional<std::string> sticky;
  std::uint32_t duration_ms = 0;
  bool decide = true;
};

struct LanguageTuning {
  std::array<float, 3> hint_weights{0.6f, 0.6f, 0.55f};
  float confident = 0.9f;
  float min_share_inside = 0.05f;
  float min_p_outside = 0.5f;
  std::uint32_t outside_min_ms = 3000;
  std::uint32_t short_ms = 1000;
  float strict_confident = 0.999f;
  float stretch_confirm = 0.97f;
};

// The languages a Heard verdict may name.
inline constexpr std::array<std::string_view, 16> kHeardLanguages{"en", "es", "ja", "de", "fr", "it", "pt", "ko",
                                                                  "ar", "tr", "ru", "pl", "zh", "nl", "uk", "hi"};

LanguageDecision decide_language(const LanguageEvidence& evidence, const LanguageTuning& tuning = {});

// Indices by score, highest first, in IEEE total order; equal scores keep their index order.
std::vector<std::size_t> rank_scores(std::span<const float> scores);
// e^(x - max) normalised to 1 (max ignoring NaN); all zeros when that maximum is not finite.
std::vector<float> softmax(std::span<const float> scores);
// The posterior of each candidate from the classifier's scores and a prior; none when no candidate has
// a finite score.
std::optional<std::vector<float>> posterior(const std::vector<std::string>& candidates, const LangIdResult& langid,
                                            std::span<const float> prior);

// Whether the window (with 100 ms of margin each side) of a 16 kHz recording sounds like `language`
// among the user's languages, with at least `stretch_confirm` probability. Adds the identification
// time to `identification_ms`.
bool stretch_sounds_like(std::span<const float> recording, std::uint32_t start_ms, std::uint32_t end_ms,
                         std::string_view language, const std::vector<std::string>& user_languages,
                         SpeechRouter& router, const LanguageTuning& tuning, std::optional<float>& identification_ms);

struct TimedSpan {
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
};
// The indices in [first, last) whose segment lies wholly inside the window, in order.
std::vector<std::size_t> segments_in_window(std::span<const TimedSpan> segments, std::size_t first, std::size_t last,
                                            TimedSpan window);

// Word tokens: every CJK character alone, else runs of letters and digits in Unicode lower case.
std::vector<std::string> word_tokens(std::string_view text);
// How many characters of the text are in the set.
std::size_t count_chars(std::string_view text, std::u32string_view set);

// Whether a non-empty API key is stored for the provider, read with the runtime `keys` hands out
// now; every failure of the lookup (no runtime among them) is no key.
bool has_api_key(const account::RuntimeSource& keys, std::string_view provider_id);

}  // namespace vorbellix::stt::route
