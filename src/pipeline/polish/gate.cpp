/*
 * Decides which transforms still need a language model once the local rules have run.
 * gate_transforms lets transforms of kind Rules through and asks gate_reason about the others: a
 * reason keeps the transform in the list, no reason drops it, and either way a line is logged.
 * gate_reason tests the settings and languages first, then scans the text with the helpers below,
 * and the first test that hits gives the reason. Only the built-in "clean" can be dropped, because
 * another id or a user's own transform yields a reason at once. The functions keep no state
 * between calls.
 */
#include "pipeline/internal/polish/gate.hpp"

#include <algorithm>
#include <array>

#include "core/log.hpp"
#include "dictionary/disfluency/model_only.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/sentence_ends.hpp"
#include "text/utf8.hpp"
#include "text/words.hpp"

namespace vorbellix::pipeline::polish {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::pipeline::polish";

constexpr std::array<std::string_view, 15> kRuleLanguages = {"en", "ru", "uk", "es", "pt", "de", "fr", "it",
                                                             "pl", "zh", "ja", "ko", "ar", "tr", "nl"};

// Marks that end a run in longest_unpunctuated_run. Commas, colons and line breaks count here as
// well as sentence ends, in their Latin, CJK, Arabic and Devanagari forms.
constexpr std::array<char32_t, 20> kRunMarks = {U'.',      U'!',      U'?',      U'\n',     U'\u2026',
                                                U',',      U':',      U';',      U'\u2014', U'\u3002',
                                                U'\uFF0C', U'\u3001', U'\uFF01', U'\uFF1F', U'\uFF1A',
                                                U'\uFF1B', U'\u060C', U'\u061F', U'\u061B', U'\u0964'};

// Entries must be in lower case, because is_greeting_word lowercases only the word it looks up.
constexpr std::array<std::string_view, 48> kGreetings = {
    "hi",       "hello",       "hey",     "dear",        "привет",     "здравствуйте", "здравствуй",
    "добрый",   "доброе",      "hola",    "buenos",      "buenas",     "olá",          "oi",
    "bom",      "boa",         "hallo",   "guten",       "bonjour",    "salut",        "ciao",
    "buongiorno", "cześć",     "dzień",   "привіт",      "добрий",     "вітаю",        "salve",
    "coucou",   "hoi",         "goedemorgen", "beste",   "merhaba",    "selam",        "günaydın",
    "مرحبا",    "مرحباً",      "أهلا",    "السلام",      "안녕하세요", "안녕",         "こんにちは",
    "おはようございます", "こんばんは", "你好", "您好", "大家好", "नमस्ते"};

template <std::size_t N>
bool one_of(char32_t c, const std::array<char32_t, N>& set) {
  return std::find(set.begin(), set.end(), c) != set.end();
}

bool cyrillic_capital(char32_t c) {
  return (c >= U'\u0410' && c <= U'\u042F') || c == U'\u0401' || c == U'\u0404' || c == U'\u0406' ||
         c == U'\u0407' || c == U'\u0490';
}

// Looks at the base language of the tag only, so a regional tag is judged by its language.
bool has_rules(std::string_view tag) {
  const std::string_view base = text::base_language(tag);
  return base.size() == 2 && std::find(kRuleLanguages.begin(), kRuleLanguages.end(), base) != kRuleLanguages.end();
}

}  // namespace

// Puts the text's own language first and skips tags already present. The result is empty when
// neither source names a language, which gate_reason takes as a reason to run the model.
std::vector<std::string> gate_languages(const std::optional<std::string>& language,
                                        std::span<const std::string> run_languages) {
  std::vector<std::string> out;
  if (language) out.push_back(*language);
  for (const auto& tag : run_languages)
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(tag);
  return out;
}

// Counts words between neighbouring marks and keeps the largest count: "one two, three four five."
// gives pieces of 2, 3 and 0 words, so 3. The last return covers the words after the final mark,
// or the whole text when it has none.
std::size_t longest_unpunctuated_run(std::string_view text) {
  std::size_t best = 0;
  std::size_t piece_start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto ch = text::decode_at(text, pos);
    if (one_of(ch.cp, kRunMarks)) {
      best = std::max(best, text::count_words(text.substr(piece_start, pos - piece_start)));
      piece_start = pos + ch.len;
    }
    pos += ch.len;
  }
  return std::max(best, text::count_words(text.substr(piece_start)));
}

// Slides a window of three characters over the text and looks for a lowercase letter or digit, one
// plain space, then a Cyrillic capital, as in "дом Он". Latin capitals are not tested, and a mark
// before the space prevents a match.
bool capital_mid_sentence(std::string_view text) {
  char32_t before_space = 0;
  bool have_before = false;
  char32_t previous = 0;
  bool have_previous = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto ch = text::decode_at(text, pos);
    if (have_before && previous == U' ' && cyrillic_capital(ch.cp) &&
        (text::is_lowercase(before_space) || (before_space >= U'0' && before_space <= U'9'))) {
      return true;
    }
    before_space = previous;
    have_before = have_previous;
    previous = ch.cp;
    have_previous = true;
    pos += ch.len;
  }
  return false;
}

// Skips leading spaces and punctuation, so a quoted first word is still found. The result is a
// view into the given text and is valid only as long as that text is.
std::optional<std::string_view> next_alnum_word(std::string_view text) {
  std::size_t pos = 0;
  auto alnum = [](char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); };
  while (pos < text.size()) {
    const auto ch = text::decode_at(text, pos);
    if (alnum(ch.cp)) break;
    pos += ch.len;
  }
  if (pos >= text.size()) return std::nullopt;
  std::size_t end = pos;
  while (end < text.size()) {
    const auto ch = text::decode_at(text, end);
    if (!alnum(ch.cp)) break;
    end += ch.len;
  }
  return text.substr(pos, end - pos);
}

bool is_greeting_word(std::string_view word) {
  const std::string lower = text::lowercase_text(word, false);
  return std::find(kGreetings.begin(), kGreetings.end(), lower) != kGreetings.end();
}

// Counts end marks, not the stretches between them, so a last sentence without its mark is not
// counted.
std::size_t count_sentences(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto ch = text::decode_at(text, pos);
    if (text::is_sentence_end(ch.cp, text::SentenceEnd::counted)) ++n;
    pos += ch.len;
  }
  return n;
}

// Returns why the model must run, or nothing when the rules' result is enough.
std::optional<std::string> gate_reason(const settings::Transform& transform, const GateInputs& in) {
  if (!in.rules_first) return std::string("rules first is off");
  if (transform.id != "clean" || !transform.builtin) return transform.id + " is not the shipped cleanup";
  if (!in.smart_formatting) return std::string("smart formatting is off, so no rule ran");
  if (in.languages.empty()) return std::string("the language is not known");
  // One language without rules is enough to send the text to the model.
  for (const auto& tag : in.languages)
    if (!has_rules(tag)) return "no rules for " + tag;
  // 40 words still pass this test, 41 do not.
  if (const auto words = text::count_words(in.text); words >= 41)
    return std::to_string(words) + " words: paragraphs and commas are the model's";
  // The limit itself already counts as too long: a run of 8 words gives a reason and 7 does not,
  // or 12 and 11 when long runs are allowed.
  const std::size_t limit = in.long_runs_allowed ? 12 : 8;
  if (const auto run = longest_unpunctuated_run(in.text); run >= limit)
    return std::to_string(run) + " words without a punctuation mark";
  if (capital_mid_sentence(in.text)) return std::string("a capital mid-sentence where a mark belongs");
  if (auto first = next_alnum_word(in.text); first && is_greeting_word(*first) && count_sentences(in.text) >= 2)
    return std::string("a greeting to lay out on its own line");
  if (auto reason = dictionary::disfluency::model_only_reason(in.languages, in.text)) return std::string(*reason);
  return std::nullopt;
}

// Takes the list by value so kept transforms can be moved into the result; their order stays the
// same.
std::vector<settings::Transform> gate_transforms(std::vector<settings::Transform> transforms, const GateInputs& in) {
  std::vector<settings::Transform> out;
  out.reserve(transforms.size());
  for (auto& t : transforms) {
    if (t.kind == settings::TransformKind::Rules) {
      out.push_back(std::move(t));
      continue;
    }
    if (auto reason = gate_reason(t, in)) {
      // Logged before the move, since t.id may be empty afterwards.
      core::log::info(kTarget, "transform {} runs: {}", t.id, *reason);
      out.push_back(std::move(t));
    } else {
      core::log::info(kTarget, "transform {} skipped: the rules left nothing for the model", t.id);
    }
  }
  return out;
}

}  // namespace vorbellix::pipeline::polish
