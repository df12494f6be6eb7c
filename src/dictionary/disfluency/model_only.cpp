/*
 * Runs a fixed series of searches over a text and answers with the first hit, leaving the text as
 * it is. For each language the text is looked through for fixed fragments, then cut into tokens
 * and word keys, which the remaining searches share. Searches for corrections come before the one
 * for fillers, so within one language the correction reason wins. The general phrase tables are
 * turned into word keys on first use and kept, while the cues of a language are converted again on
 * each call.
 */
#include "dictionary/disfluency/model_only.hpp"

#include <algorithm>
#include <array>

#include "dictionary/internal/disfluency/cjk_values.hpp"
#include "dictionary/internal/disfluency/filler_tables.hpp"
#include "dictionary/internal/disfluency/self_correction.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"

namespace vorbellix::dictionary::disfluency {

namespace {

using namespace std::string_view_literals;

// Plain substrings: an apology for a slip of the tongue in Chinese, Japanese or Korean.
constexpr std::array kFragments = {
    "说错了"sv,   "說錯了"sv,       "不对不对"sv,   "不對不對"sv,  "不是不是"sv,
    "間違えた"sv, "間違えました"sv, "言い間違え"sv, "잘못 말했"sv,
};

// Whole word tokens between two commas.
constexpr std::array kChineseTriggers = {
    "不对"sv, "不對"sv,     "不对不对"sv, "不對不對"sv, "不"sv,     "不不"sv,     "不是"sv,
    "哦不"sv, "错了"sv,     "錯了"sv,     "说错了"sv,   "說錯了"sv, "我说错了"sv, "我說錯了"sv,
    "抱歉"sv, "不好意思"sv, "等一下"sv,   "我是说"sv,   "我是說"sv, "应该是"sv,   "應該是"sv,
};
// Adding or removing a phrase means changing this count as well, or the build fails.
static_assert(kChineseTriggers.size() == 21);

constexpr std::array kJapaneseTriggers = {
    "いや"sv,       "いえ"sv,     "いや違う"sv,     "違う"sv, "ちがう"sv, "違います"sv,   "じゃなくて"sv,
    "ではなくて"sv, "間違えた"sv, "間違えました"sv, "訂正"sv, "ごめん"sv, "すみません"sv, "失礼"sv,
};
static_assert(kJapaneseTriggers.size() == 14);

// After a comma or at the start of a clause, in every language.
constexpr std::array kClauseCorrections = {
    "no wait"sv,        "wait no"sv,        "actually no"sv,   "no actually"sv,  "scratch that"sv, "or rather"sv,
    "нет погоди"sv,     "нет подожди"sv,    "ой нет"sv,        "вернее"sv,       "точнее"sv,       "ні зачекай"sv,
    "точніше"sv,        "вірніше"sv,        "no espera"sv,     "mejor dicho"sv,  "não espera"sv,   "ou melhor"sv,
    "melhor dizendo"sv, "nein warte"sv,     "besser gesagt"sv, "non attends"sv,  "ou plutôt"sv,    "no aspetta"sv,
    "anzi"sv,           "o meglio"sv,       "nie czekaj"sv,    "a właściwie"sv,  "아니 잠깐"sv,    "아니 잠깐만"sv,
    "بالاحرى"sv,        "او بالاحرى"sv,     "لا لحظة"sv,       "لا استنى"sv,     "daha doğrusu"sv, "yanlış söyledim"sv,
    "hayır bekle"sv,    "nee wacht"sv,      "of eigenlijk"sv,  "beter gezegd"sv, "make that"sv,    "quatsch"sv,
    "streich das"sv,    "je me reprends"sv, "me corrijo"sv,    "mi correggo"sv,  "pomyłka"sv,      "poprawka"sv,
};
static_assert(kClauseCorrections.size() == 48);

// Only after a comma: at the start of a sentence these words mean nothing here.
constexpr std::array kCommaCues = {"actually"sv, "plutôt"sv, "właściwie"sv};

// Follow the language's correction cues in the restatement check.
constexpr std::array kRestatements = {
    "i mean"sv, "ik bedoel"sv,  "yani"sv,     "그러니까"sv,  "그니까"sv,     "يعني"sv,    "يعنى"sv,
    "就是说"sv, "就是說"sv,     "то есть"sv,  "в смысле"sv,  "тобто"sv,      "в сенсі"sv, "c'est-à-dire"sv,
    "enfin"sv,  "es decir"sv,   "o sea"sv,    "ou seja"sv,   "quer dizer"sv, "cioè"sv,    "to znaczy"sv,
    "znaczy"sv, "znaczy się"sv, "w sensie"sv, "nel senso"sv,
};
static_assert(kRestatements.size() == 25);

// A table phrase as the word keys that `phrase_at` compares.
struct Phrase {
  std::vector<std::string> keys;
};

Phrase phrase_of(std::string_view text) {
  Phrase p;
  for (std::string_view word : phrase_words(text)) p.keys.push_back(word_key(word));
  return p;
}

template <std::size_t N>
std::vector<Phrase> phrases_of(const std::array<std::string_view, N>& table) {
  std::vector<Phrase> phrases;
  phrases.reserve(N);
  for (std::string_view text : table) phrases.push_back(phrase_of(text));
  return phrases;
}

// Built on the first call and shared afterwards. Initialisation of a local static is thread-safe
// in C++, and the reference stays valid until the program exits.
const std::vector<Phrase>& clause_corrections() {
  static const std::vector<Phrase> phrases = phrases_of(kClauseCorrections);
  return phrases;
}

const std::vector<Phrase>& comma_cues() {
  static const std::vector<Phrase> phrases = phrases_of(kCommaCues);
  return phrases;
}

const std::vector<Phrase>& restatements() {
  static const std::vector<Phrase> phrases = phrases_of(kRestatements);
  return phrases;
}

// The word keys of a text, worked out once so that the phrase tables can be tried word by word.
struct Scan {
  // keys[w] describes tokens[positions[w]]. Both lists have the same length, which the searches
  // rely on when they index them with one w.
  std::vector<Token> tokens;
  std::vector<std::size_t> positions;
  std::vector<std::string> keys;  // per word position
};

Scan scan_of(std::string_view text) {
  Scan scan;
  scan.tokens = tokenize(text);
  scan.positions = word_positions(scan.tokens);
  scan.keys.reserve(scan.positions.size());
  for (std::size_t index : scan.positions) scan.keys.push_back(word_key(scan.tokens[index].text));
  return scan;
}

bool matches(std::span<const Token> tokens, std::span<const std::size_t> positions, std::size_t w, const Phrase& p) {
  // Table phrases have at most a handful of words; longer ones cannot occur in the tables.
  std::array<std::string_view, 8> words{};
  const std::size_t k = std::min(p.keys.size(), words.size());
  for (std::size_t i = 0; i < k; ++i) words[i] = p.keys[i];
  return phrase_at(tokens, positions, w, std::span<const std::string_view>(words.data(), k));
}

// Compares the token's own text, not its key, and the token must be the trigger in full: among the
// tokens "三点", "，", "不对", "，", "四点" the hit is index 2, with commas at 1 and 3. The loop starts at
// 1 because the first token has no comma before it.
template <std::size_t N>
bool comma_framed_trigger(std::span<const Token> tokens, const std::array<std::string_view, N>& triggers) {
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind != TokenKind::Word || !t.kept) continue;
    if (std::find(triggers.begin(), triggers.end(), t.text) == triggers.end()) continue;
    if (is_comma_token(tokens, boundary_before(tokens, i)) && is_comma_token(tokens, boundary_after(tokens, i))) {
      return true;
    }
  }
  return false;
}

// A cheap test before the full comparison in matches. It also turns away empty phrases, which have
// no word to compare, and positions past the end.
bool first_key_at(const Scan& scan, std::size_t w, const Phrase& p) {
  return !p.keys.empty() && w < scan.keys.size() && scan.keys[w] == p.keys.front();
}

// Asks about position alone, not about what is being corrected. In "five, actually six" the cue at
// word 1 has a comma before it and counts; a bare "actually" opening the text does not, since
// comma_cues is tried after a comma only.
bool clause_correction(const Scan& scan) {
  for (std::size_t w = 0; w < scan.positions.size(); ++w) {
    const std::optional<std::size_t> before = boundary_before(scan.tokens, scan.positions[w]);
    const bool after_comma = is_comma_token(scan.tokens, before);
    const bool clause_start = after_comma || starts_clause(scan.tokens, before);
    if (clause_start) {
      for (const Phrase& p : clause_corrections()) {
        if (first_key_at(scan, w, p) && matches(scan.tokens, scan.positions, w, p)) return true;
      }
    }
    if (after_comma) {
      for (const Phrase& p : comma_cues()) {
        if (first_key_at(scan, w, p) && matches(scan.tokens, scan.positions, w, p)) return true;
      }
    }
  }
  return false;
}

bool model_only_filler(const Scan& scan, std::string_view language) {
  for (const FillerEntry* entry : fillers_for(language)) {
    if (!entry->model_decides || entry->phrase.empty()) continue;
    if (text::is_no_space_char(text::decode_at(entry->phrase, 0).cp)) {
      // Scripts without spaces can have the filler inside a longer token, so it is searched as a
      // substring instead of by word keys; a phrase split over two tokens is not found.
      for (const Token& t : scan.tokens) {
        if (t.kind == TokenKind::Word && t.text.find(entry->phrase) != std::string_view::npos) return true;
      }
      continue;
    }
    const Phrase p = phrase_of(entry->phrase);
    for (std::size_t w = 0; w < scan.positions.size(); ++w) {
      if (first_key_at(scan, w, p) && matches(scan.tokens, scan.positions, w, p)) return true;
    }
  }
  return false;
}

bool restatement_cue(const Scan& scan, std::optional<std::string_view> language) {
  const std::span<const Token> tokens = scan.tokens;
  const std::span<const std::size_t> positions = scan.positions;
  if (positions.size() < 2) return false;
  std::vector<Phrase> cues;
  for (const CorrectionCue& cue : corrections_for(language)) cues.push_back(phrase_of(cue.phrase));
  for (const Phrase& p : restatements()) cues.push_back(p);
  for (std::size_t w = 1; w < positions.size(); ++w) {
    const std::optional<std::size_t> comma = boundary_before(tokens, positions[w]);
    // The token in front of the comma must be the previous word itself, so other punctuation
    // between them rules the position out. The comma test has to come first, because *comma may be
    // read only when there is a token.
    if (!is_comma_token(tokens, comma) || boundary_before(tokens, *comma) != positions[w - 1]) continue;
    for (const Phrase& cue : cues) {
      const std::size_t k = cue.keys.size();
      // A word has to follow the cue as the second value. In "five, i mean six" w is 1 and k is 2,
      // and 3 is below the word count of 4; "five, i mean" has three words and is passed over.
      if (w + k >= positions.size() || !first_key_at(scan, w, cue) || !matches(tokens, positions, w, cue)) continue;
      if (is_value_restatement(tokens, positions, w, k, language)) return true;
    }
  }
  return false;
}

}  // namespace

// Copies the caller's tokens and positions into a Scan and derives the keys, so that the search is
// the same one model_only_reason uses. Each position must be a valid index into tokens.
bool has_restatement_cue(std::span<const Token> tokens, std::span<const std::size_t> positions,
                         std::optional<std::string_view> language) {
  Scan scan;
  scan.tokens.assign(tokens.begin(), tokens.end());
  scan.positions.assign(positions.begin(), positions.end());
  for (std::size_t index : positions) scan.keys.push_back(word_key(tokens[index].text));
  return restatement_cue(scan, language);
}

std::optional<std::string_view> model_only_reason(std::span<const std::string> languages, std::string_view text) {
  for (const std::string& language : languages) {
    // The fragments depend on no language, yet the search sits inside the loop, which is why an
    // empty list answers none even for a text containing one.
    for (std::string_view fragment : kFragments) {
      if (text.find(fragment) != std::string_view::npos) return kUnshapedCorrection;
    }
    const Scan scan = scan_of(text);
    const std::string_view base = text::base_language(language);
    if (base == "zh" && comma_framed_trigger(scan.tokens, kChineseTriggers)) return kUnshapedCorrection;
    if (base == "ja" && comma_framed_trigger(scan.tokens, kJapaneseTriggers)) return kUnshapedCorrection;
    if (clause_correction(scan)) return kUnshapedCorrection;
    if (restatement_cue(scan, language)) return kUnshapedCorrection;
    // Last for this language but ahead of the next: with "en" before "zh", a filler left to the
    // model in English is reported before the Chinese triggers are tried.
    if (model_only_filler(scan, language)) return kModelOnlyFiller;
  }
  return std::nullopt;
}

}  // namespace vorbellix::dictionary::disfluency
