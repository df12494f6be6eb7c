/*
 * Guesses the language of a text from the scripts it is written in and, where a script serves
 * several languages, from its common words. count_scripts turns the text into totals per script
 * and dominant_script weighs them and picks one. That script then maps straight to a language or
 * goes to a vote: stop words for Latin, listed words plus distinctive letters for Cyrillic.
 * detect_language asks for a minimum amount of text, while non_latin_language takes however little
 * there is and answers none for Latin. No state passes between calls; the statics are constant
 * tables.
 */
#include "meeting/lines/language.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"

namespace vorbellix::meeting::lines {

namespace {

enum class ScriptRun : std::uint8_t { Latin, Cyrillic, Han, Kana, Hangul, Arabic, Devanagari };

std::optional<ScriptRun> script_run_of(char32_t c) {
  if (c < 0x80) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return ScriptRun::Latin;
    return std::nullopt;
  }
  if (c >= 0x3400 && c <= 0x4DBF) return ScriptRun::Han;
  if (c >= 0x4E00 && c <= 0x9FFF) return ScriptRun::Han;
  if (c >= 0x3040 && c <= 0x30FF) return ScriptRun::Kana;
  if (c >= 0xAC00 && c <= 0xD7AF) return ScriptRun::Hangul;
  if (c >= 0x0900 && c <= 0x097F) return ScriptRun::Devanagari;
  // The blocks above are taken whole, so Devanagari vowel signs stay inside their word. The ranges
  // below also hold signs and punctuation and need this test: × (U+00D7) lies in the Latin range
  // but is no letter.
  const bool alphabetic = text::is_alphabetic(c);
  if (alphabetic && c >= 0x00AA && c <= 0x024F) return ScriptRun::Latin;
  if (alphabetic && c >= 0x0400 && c <= 0x04FF) return ScriptRun::Cyrillic;
  if (alphabetic && c >= 0x0600 && c <= 0x06FF) return ScriptRun::Arabic;
  return std::nullopt;
}

// Marks in these ranges that is_alphabetic does not accept get no script, and without this
// exception count_scripts would split a vowelled word at each of them.
bool keeps_arabic_run(char32_t c) { return (c >= 0x064B && c <= 0x065F) || c == 0x0670; }

}  // namespace

ScriptCounts count_scripts(std::string_view text) {
  ScriptCounts counts;
  std::optional<ScriptRun> previous;
  bool separated = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Utf8Char ch = text::decode_at(text, pos);
    pos += ch.len;
    const auto run = script_run_of(ch.cp);
    if (!run) {
      const bool alphanumeric = text::is_alphabetic(ch.cp) || text::is_number_category(ch.cp);
      // Digits, and letters of scripts not listed here, leave the flag alone, so "a1b" is one
      // Latin run while "a-b" is two.
      if (!alphanumeric && !keeps_arabic_run(ch.cp)) separated = true;
      continue;
    }
    // `previous` outlives separators, so the flag is what makes the second word of "one two"
    // count; a change of script starts a run even without a gap.
    const bool starts = previous != run || separated;
    previous = run;
    separated = false;
    switch (*run) {
      case ScriptRun::Han: ++counts.han; break;
      case ScriptRun::Kana: ++counts.kana; break;
      case ScriptRun::Latin: counts.latin += starts ? 1 : 0; break;
      case ScriptRun::Cyrillic: counts.cyrillic += starts ? 1 : 0; break;
      case ScriptRun::Hangul: counts.hangul += starts ? 1 : 0; break;
      case ScriptRun::Arabic: counts.arabic += starts ? 1 : 0; break;
      case ScriptRun::Devanagari: counts.devanagari += starts ? 1 : 0; break;
    }
  }
  return counts;
}

std::uint64_t script_count(const ScriptCounts& counts, std::string_view script) {
  if (script == "latin") return counts.latin;
  if (script == "cyrillic") return counts.cyrillic;
  // Adding 2 before dividing by 3 rounds up: 4 characters give 10 / 3 = 3 and 5 give 12 / 3 = 4,
  // so detect_language needs at least 5 of them.
  if (script == "cjk") return (2 * (counts.han + counts.kana) + 2) / 3;
  if (script == "hangul") return counts.hangul;
  if (script == "arabic") return counts.arabic;
  return counts.devanagari;
}

namespace {

// The words must be in lower case, because latin_language compares them byte for byte with
// lower-cased text. One word may stand under several languages ("un" is Spanish, French and
// Italian) and then votes for each.
struct StopWords {
  std::string_view language;
  std::array<std::string_view, 20> words;
};

// In vote order: equal votes keep this order.
constexpr std::array<StopWords, 9> kLatinStopWords{{
    {"English", {"the", "and", "is", "to", "of", "that", "it", "you", "we", "this", "are", "was", "for", "with", "not",
                 "have", "but", "they", "what", "so"}},
    {"German", {"der", "die", "das", "und", "ist", "nicht", "ich", "wir", "ein", "eine", "mit", "auf", "sie", "dass",
                "auch", "noch", "wie", "aber", "haben", "für"}},
    {"Spanish", {"el", "los", "las", "que", "es", "en", "un", "una", "por", "con", "para", "no", "se", "lo", "pero",
                 "también", "muy", "esto", "hay", "está"}},
    {"Portuguese", {"o", "os", "as", "que", "não", "em", "um", "uma", "por", "com", "para", "se", "isso", "mas",
                    "também", "muito", "está", "são", "você", "então"}},
    {"French", {"le", "les", "et", "est", "un", "une", "pour", "avec", "pas", "que", "nous", "vous", "je", "il", "ce",
                "dans", "sur", "mais", "des", "du"}},
    {"Italian", {"il", "che", "di", "è", "un", "una", "per", "con", "non", "sono", "si", "ma", "anche", "della",
                 "questo", "come", "gli", "del", "ho", "hai"}},
    {"Dutch", {"de", "het", "en", "is", "niet", "een", "van", "dat", "ik", "wij", "met", "ook", "maar", "voor", "zijn",
               "hebben", "wat", "dit", "nog", "dan"}},
    {"Polish", {"i", "nie", "to", "jest", "się", "na", "że", "w", "z", "do", "ale", "tak", "jak", "co", "już", "bo",
                "tym", "być", "może", "będzie"}},
    {"Turkish", {"ve", "bir", "bu", "için", "ile", "değil", "ben", "biz", "çok", "ama", "gibi", "var", "daha", "ne",
                 "de", "da", "mi", "evet", "şey", "olarak"}},
}};

const std::vector<std::string_view>& ukrainian_words() {
  // Built once, on the first call, and returned by reference; the views point at string literals,
  // so they stay valid for the whole run.
  static const std::vector<std::string_view> words{
      "що", "як", "які", "який", "яка", "чи", "ми", "він", "вона", "вони", "мені", "тобі", "його", "й", "із",
      "зі", "але", "також", "коли", "де", "це", "вчора", "сьогодні", "був", "була", "було", "немає", "треба",
      "дуже", "зараз"};
  return words;
}

const std::vector<std::string_view>& russian_words() {
  static const std::vector<std::string_view> words{
      "что", "как", "какие", "какой", "какая", "мы", "она", "они", "мне", "тебе", "его", "и", "но", "также",
      "когда", "где", "это", "вчера", "сегодня", "был", "была", "было", "нет", "надо", "очень", "сейчас"};
  return words;
}

// Each occurrence of these letters is worth one vote in cyrillic_language, on top of the word
// votes. They must be in lower case like the text they are searched in.
constexpr std::u32string_view kUkrainianLetters = U"іїєґ";
constexpr std::u32string_view kRussianLetters = U"ыэёъ";

// Setting bit 0x20 folds ASCII capitals onto small letters. Digits and apostrophes end a word, so
// "it's" is read as "it" and "s" and still votes for English.
bool is_stop_word_char(char32_t c) { return c < 0x80 ? ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') : (c >= 0xAA && text::is_alphabetic(c)); }

// Apostrophes belong to the word here: cut at its apostrophe, "м'який" would leave "який", which
// is a listed word.
bool is_cyrillic_word_char(char32_t c) { return c == U'\'' || c == U'\u2019' || is_stop_word_char(c); }

// Calls `on_word` for each maximal run of `is_word` characters of the text.
template <class IsWord, class OnWord>
void each_word(std::string_view text, IsWord is_word, OnWord on_word) {
  // npos means that no word is open. The views handed to `on_word` point into `text`, so they are
  // valid only as long as it is.
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const text::Utf8Char ch = text::decode_at(text, pos);
    if (is_word(ch.cp)) {
      if (start == std::string_view::npos) start = pos;
    } else if (start != std::string_view::npos) {
      on_word(text.substr(start, pos - start));
      start = std::string_view::npos;
    }
    pos += ch.len;
  }
  // A word that reaches the end of the text has no following character to close it.
  if (start != std::string_view::npos) on_word(text.substr(start));
}

struct Dominant {
  std::string_view script;
  std::uint64_t count = 0;  // the script's own count (latin before halving)
};

// The script with the highest score, Latin halved when another script is present; ties go to the
// first of devanagari, arabic, hangul, cjk, cyrillic, latin.
std::optional<Dominant> dominant_script(const ScriptCounts& c) {
  const std::uint64_t cjk = script_count(c, "cjk");
  const bool other = c.cyrillic || cjk || c.hangul || c.arabic || c.devanagari;
  // Halving rounds up, so 5 Latin words score 3 beside another script. With 8 Latin and 4 Cyrillic
  // words both score 4, and Cyrillic wins by its earlier place in the list.
  const std::uint64_t latin_score = other ? c.latin - c.latin / 2 : c.latin;
  const std::array<std::pair<std::string_view, std::uint64_t>, 6> scores{{
      {"devanagari", c.devanagari}, {"arabic", c.arabic}, {"hangul", c.hangul}, {"cjk", cjk}, {"cyrillic", c.cyrillic},
      {"latin", latin_score},
  }};
  std::uint64_t best = 0;
  for (const auto& s : scores) best = std::max(best, s.second);
  // A text of digits or punctuation alone has no dominant script.
  if (best == 0) return std::nullopt;
  for (const auto& s : scores)
    if (s.second == best) return Dominant{s.first, script_count(c, s.first)};
  return std::nullopt;
}

}  // namespace

std::vector<std::pair<std::string, std::uint64_t>> latin_language(std::string_view text) {
  const std::string lower = text::lowercase_full_mapping(text);
  std::array<std::uint64_t, kLatinStopWords.size()> votes{};
  each_word(lower, is_stop_word_char, [&](std::string_view word) {
    for (std::size_t i = 0; i < kLatinStopWords.size(); ++i)
      if (std::ranges::find(kLatinStopWords[i].words, word) != kLatinStopWords[i].words.end()) ++votes[i];
  });
  std::vector<std::pair<std::string, std::uint64_t>> ranked;
  ranked.reserve(votes.size());
  for (std::size_t i = 0; i < votes.size(); ++i) ranked.emplace_back(std::string(kLatinStopWords[i].language), votes[i]);
  // The sort must be stable, or languages with equal votes would lose their table order.
  std::ranges::stable_sort(ranked, [](const auto& a, const auto& b) { return a.second > b.second; });
  return ranked;
}

std::uint64_t cyrillic_votes(std::string_view text, const std::vector<std::string_view>& words) {
  std::uint64_t votes = 0;
  each_word(text, is_cyrillic_word_char, [&](std::string_view word) {
    if (std::ranges::find(words, word) != words.end()) ++votes;
  });
  return votes;
}

std::optional<std::string> cyrillic_language(std::string_view text) {
  // Both word lists and both letter sets are in lower case, and cyrillic_votes does not fold case
  // itself.
  const std::string lower = text::lowercase_full_mapping(text);
  std::uint64_t ukrainian = cyrillic_votes(lower, ukrainian_words());
  std::uint64_t russian = cyrillic_votes(lower, russian_words());
  for (const char32_t c : text::to_u32(lower)) {
    // Word and letter votes add up: "він" gives Ukrainian 2, one for the listed word and one for
    // its "і".
    if (kUkrainianLetters.find(c) != std::u32string_view::npos) ++ukrainian;
    if (kRussianLetters.find(c) != std::u32string_view::npos) ++russian;
  }
  if (ukrainian > russian) return "Ukrainian";
  if (russian > ukrainian) return "Russian";
  return std::nullopt;
}

// `text` is read only for "cyrillic" and `kana` only for "cjk".
std::optional<std::string> language_for_script(std::string_view script, std::uint64_t kana, std::string_view text) {
  if (script == "cjk") return kana > 0 ? "Japanese" : "Chinese";
  if (script == "hangul") return "Korean";
  if (script == "arabic") return "Arabic";
  if (script == "cyrillic") return cyrillic_language(text);
  if (script == "devanagari") return "Hindi";
  return std::nullopt;
}

std::optional<std::string> detect_language(std::string_view text) {
  const ScriptCounts counts = count_scripts(text);
  const auto dominant = dominant_script(counts);
  // The count is the unhalved one, so the minimum of 4 applies to the Latin words really present.
  if (!dominant || dominant->count < 4) return std::nullopt;
  // Stray kana do not make a Chinese text Japanese: 20 han with 2 kana is Chinese, 19 with 2 is
  // Japanese. language_for_script is stricter and takes a single kana as Japanese.
  if (dominant->script == "cjk") return counts.han >= 10 * counts.kana ? "Chinese" : "Japanese";
  if (dominant->script == "latin") {
    const auto ranked = latin_language(text);
    const std::uint64_t first = ranked[0].second;
    const std::uint64_t second = ranked[1].second;
    // The leader needs 4 votes and one and a half times the runner-up's: 6 against 4 passes (12 >=
    // 12), 5 against 4 does not (10 < 12). Both entries exist even without votes, since
    // latin_language returns every table row.
    if (first >= 4 && 2 * first >= 3 * second) return ranked[0].first;
    return std::nullopt;
  }
  // A tied vote becomes Russian here, while non_latin_language reports it as none.
  if (dominant->script == "cyrillic") return cyrillic_language(text).value_or("Russian");
  return language_for_script(dominant->script, counts.kana, text);
}

std::optional<std::string> non_latin_language(std::string_view text) {
  const ScriptCounts counts = count_scripts(text);
  const auto dominant = dominant_script(counts);
  // There is no minimum count, so a single Hangul word is enough unless Latin outscores it: three
  // Latin words beside it score 2 against 1, and the answer is none.
  if (!dominant) return std::nullopt;
  return language_for_script(dominant->script, counts.kana, text);
}

}  // namespace vorbellix::meeting::lines
