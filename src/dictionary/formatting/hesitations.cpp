/*
 * Removes hesitation sounds from dictated text and, in a separate pass, filler words that open a
 * sentence, and mends the punctuation they leave behind. The first pass copies the text one
 * character at a time and tries the language's sounds at each word boundary. On a hit it skips the
 * sound with the comma and spaces after it, then looks at the next word and at the end of the
 * output to decide whether the comma before the sound stays. The lists of subordinators and
 * interjections steer that choice and are open to other code through small accessors. Their
 * entries are compared with word_key output, so they must be in that form.
 */
#include "dictionary/internal/formatting/hesitations.hpp"

#include <algorithm>
#include <vector>

#include "dictionary/disfluency/tokens.hpp"
#include "dictionary/internal/formatting/phrase.hpp"
#include "dictionary/internal/formatting/structure.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/sentence_ends.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::dictionary::formatting {

namespace {

// The order within these lists does not matter, since hesitation_list sorts by length.
constexpr std::string_view kEnglishHesitations[] = {"um", "umm", "uh", "uhh", "uhm", "erm", "hmm"};
constexpr std::string_view kRussianHesitations[] = {"э-э-э", "э-э", "эээ", "ээ", "эм", "эмм", "ммм"};

// A comma before one of these belongs to the clause it opens, so it outlives a removed hesitation:
// "Я думаю, эм, что" becomes "Я думаю, что".
constexpr std::string_view kSubordinators[] = {
    "что", "чтобы", "который", "которая", "которое", "которые", "если", "когда", "где", "що",
    "щоб", "який", "яка",   "яке",     "які",     "якщо",    "коли",    "де",    "dass", "ob",
    "weil", "wenn", "że",   "żeby",    "który",   "która",   "które",   "gdy",   "jeśli",
};

constexpr std::string_view kInterjections[] = {
    "хорошо", "ладно", "ок",   "окей", "да",    "нет",   "ага",   "отлично", "понял", "поняла", "well",
    "okay",   "ok",    "yes",  "no",   "yeah",  "sure",  "right", "alright", "fine",  "good",   "great",
    "sí",     "vale",  "bueno", "claro", "sim", "tá",    "ja",    "nein",    "gut",   "oui",    "non",
    "bon",    "sì",    "va",   "tak",  "nie",   "dobra", "добре", "гаразд",  "nee",   "oké",    "goed",
    "prima",  "evet",  "tamam", "peki", "hayır", "네",   "예",    "نعم",     "حسنا",  "طيب",
};

struct LeadingFillers {
  std::string_view code;
  std::span<const std::string_view> fillers;
};
constexpr std::string_view kTurkishLeading[] = {"şey"};
constexpr std::string_view kArabicLeading[] = {"يعني", "يعنى"};
// A language without a row here has no leading fillers, and remove_leading_fillers returns its
// text unchanged.
constexpr LeadingFillers kLeadingFillers[] = {{"tr", kTurkishLeading}, {"ar", kArabicLeading}};
// Tried in this order after a leading filler.
constexpr std::string_view kLeadingFillerMarks[] = {",", "،", "…", "..."};

bool contains(std::span<const std::string_view> list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The range covers hiragana and katakana, including the long-vowel mark U+30FC.
bool is_kana(char32_t c) { return c >= 0x3041 && c <= 0x30FF; }
bool is_hiragana(char32_t c) { return c >= 0x3041 && c <= 0x309F; }

char32_t first_char(std::string_view s) { return text::decode_at(s, 0).cp; }
// Needs `pos` above 0, as there must be a character to step back to.
char32_t char_before(std::string_view s, std::size_t pos) { return text::decode_at(s, text::prev_char_start(s, pos)).cp; }

// The Japanese hesitations are kana sounds that also occur inside words: えー after ね is the
// end of そうですねえー, and a sound glued to following hiragana is the start of a word.
bool japanese_guards_pass(std::string_view text, std::size_t start, std::size_t end, std::string_view phrase) {
  if (start > 0) {
    const char32_t before = char_before(text, start);
    if (before == U'ぇ' || before == U'え' || before == U'っ' || before == U'ね' || before == U'へ' || before == 0x30FC) {
      return false;
    }
    // These three are held to a stricter rule: any kana before them, not just the ones above,
    // makes them part of a word.
    if ((phrase == "まー" || phrase == "んー" || phrase == "あー") && is_kana(before)) return false;
  }
  if (end >= text.size()) return true;
  const char32_t next = first_char(text.substr(end));
  const char32_t last = char_before(phrase, phrase.size());
  // After a final う or お no word character of any script may follow. After other endings only
  // hiragana, ッ or a long-vowel mark blocks the match, so えー directly before 今日 can still be
  // removed.
  if (last == U'う' || last == U'お') return !text::is_word_char(next);
  return !is_hiragana(next) && next != 0x30C3 && next != 0x30FC;
}

// Without a language the English and Russian sounds are joined. A language that is neither of
// these and has no profile gives an empty list, and the caller then leaves the text as it is.
std::vector<std::string_view> hesitation_list(std::optional<std::string_view> language) {
  std::vector<std::string_view> list;
  if (!language) {
    list.assign(std::begin(kEnglishHesitations), std::end(kEnglishHesitations));
    list.insert(list.end(), std::begin(kRussianHesitations), std::end(kRussianHesitations));
  } else if (const std::string_view base = text::base_language(*language); base == "en") {
    list.assign(std::begin(kEnglishHesitations), std::end(kEnglishHesitations));
  } else if (base == "ru") {
    list.assign(std::begin(kRussianHesitations), std::end(kRussianHesitations));
  } else if (const LanguageProfile* profile = language_profile(language)) {
    list.assign(profile->hesitations.begin(), profile->hesitations.end());
  }
  // Longest first, because the caller takes the first phrase that fits: э-э-э has to be tried
  // before э-э, which could otherwise match only part of it. Length is counted in characters, not
  // bytes.
  std::stable_sort(list.begin(), list.end(),
                   [](std::string_view a, std::string_view b) { return text::char_count(a) > text::char_count(b); });
  return list;
}

// The word that starts at `pos`: letters, digits and apostrophes.
std::string_view word_at(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size()) {
    const text::Utf8Char c = text::decode_at(text, end);
    if (!(text::is_alphabetic(c.cp) || text::is_numeric(c.cp) || c.cp == U'\'')) break;
    end += c.len;
  }
  return text.substr(pos, end - pos);
}

// Trailing white space is passed over, but a line feed in it still ends the sentence before.
bool ends_sentence_or_empty(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t p = text::prev_char_start(text, end);
    const char32_t c = text::decode_at(text, p).cp;
    if (c == U'\n') return true;
    if (!text::is_white_space(c)) return text::is_sentence_end(c, text::SentenceEnd::word);
    end = p;
  }
  // Only white space stands before, which counts as the start of a sentence.
  return true;
}

// A hesitation was removed and `word_follows` says whether a word comes after it: a comma that the
// output ends with goes, unless it follows an acknowledgement word that opens a sentence.
void repair_comma(std::string& out, bool word_follows) {
  // `trimmed`, `before` and `word` are views into `out`, so `out` may be changed only after their
  // last use, at the end.
  const std::string_view trimmed = text::trim_end(out);
  if (trimmed.empty()) return;
  const std::size_t comma_start = text::prev_char_start(trimmed, trimmed.size());
  const char32_t last = text::decode_at(trimmed, comma_start).cp;
  if (last != U',' && last != 0xFF0C) return;
  const std::string_view before = trimmed.substr(0, comma_start);
  std::size_t word_start = before.size();
  while (word_start > 0) {
    const std::size_t p = text::prev_char_start(before, word_start);
    if (text::is_white_space(text::decode_at(before, p).cp)) break;
    word_start = p;
  }
  const std::string_view word = before.substr(word_start);
  if (word_follows && !word.empty() && is_interjection(disfluency::word_key(word)) &&
      ends_sentence_or_empty(before.substr(0, word_start))) {
    return;
  }
  // Cuts the comma and the white space after it. One space replaces them before a word and none
  // before a closing mark, so "привет, эм." becomes "привет."
  out.resize(comma_start);
  if (word_follows) out.push_back(' ');
}

}  // namespace

std::span<const std::string_view> subordinators() { return kSubordinators; }
std::span<const std::string_view> interjections() { return kInterjections; }
bool is_subordinator(std::string_view folded) { return contains(kSubordinators, folded); }
bool is_interjection(std::string_view folded) { return contains(kInterjections, folded); }

std::string remove_hesitations(std::string_view text, std::optional<std::string_view> language) {
  const std::vector<std::string_view> phrases = hesitation_list(language);
  if (phrases.empty()) return std::string(text);

  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::optional<std::size_t> matched;
    // A hesitation must start on a word boundary; inside a word nothing can match.
    const bool boundary =
        pos == 0 || !text::continues_word(text::decode_at(text, text::prev_char_start(text, pos)).cp, text::decode_at(text, pos).cp);
    const char32_t key = boundary ? match_key(text::decode_at(text, pos).cp) : 0;
    // The span is empty inside a word, so the loop is skipped and the character is simply copied.
    for (const std::string_view phrase : boundary ? std::span<const std::string_view>(phrases)
                                                  : std::span<const std::string_view>()) {
      // Comparing first characters is a cheap test that spares most positions the full phrase
      // match.
      if (match_key(text::decode_at(phrase, 0).cp) != key) continue;
      const auto len = match_phrase(text, pos, phrase);
      // Keeps "um" from being cut out of "umbrella".
      if (!len || !is_whole_word_span(text, pos, *len)) continue;
      if (is_kana(first_char(phrase)) && !japanese_guards_pass(text, pos, pos + *len, phrase)) continue;
      matched = len;
      break;
    }
    if (!matched) {
      const std::size_t n = text::decode_at(text, pos).len;
      out.append(text.substr(pos, n));
      pos += n;
      continue;
    }

    std::size_t end = pos + *matched;
    // At most one comma after the sound goes with it; the comma before it is left to repair_comma.
    if (end < text.size()) {
      const text::Utf8Char c = text::decode_at(text, end);
      if (c.cp == U',' || c.cp == 0x3001 || c.cp == 0xFF0C) end += c.len;
    }
    while (end < text.size() && text[end] == ' ') ++end;
    // Set before the `continue` below, which would otherwise meet the same hesitation again
    // without end.
    pos = end;

    // Stays false at the end of the text and before a mark that ends a sentence; repair_comma then
    // adds no space.
    bool word_follows = false;
    if (end < text.size()) {
      const char32_t next = first_char(text.substr(end));
      if (!text::is_sentence_end(next, text::SentenceEnd::word)) {
        // Leaves the output as it is, with the comma and space already written before the sound.
        if (is_subordinator(disfluency::word_key(word_at(text, end)))) continue;
        word_follows = true;
      }
    }
    repair_comma(out, word_follows);
  }
  return out;
}

std::string remove_leading_fillers(std::string_view text, std::optional<std::string_view> language) {
  if (!language) return std::string(text);
  const std::string_view base = text::base_language(*language);
  std::span<const std::string_view> fillers;
  for (const auto& row : kLeadingFillers) {
    if (row.code == base) fillers = row.fillers;
  }
  if (fillers.empty()) return std::string(text);

  std::string out;
  out.reserve(text.size());
  // The last character written that is not white space, or a line feed, tells whether a sentence
  // starts here without rescanning the output.
  bool blank = true;
  char32_t last_written = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Judged by what was written, not by the source, so a removed filler does not hide the
    // sentence start: in "şey, şey, geldi" both fillers go and "geldi" is left.
    const bool at_start = blank || text::is_sentence_end(last_written, text::SentenceEnd::leading_filler);
    std::optional<std::size_t> removal_end;
    if (at_start) {
      for (const std::string_view filler : fillers) {
        const auto len = match_phrase(text, pos, filler);
        if (!len || !is_whole_word_span(text, pos, *len)) continue;
        // White space may stand between the filler and its mark. Without a mark the filler is
        // kept, since it can be an ordinary word: "şey var" stays whole.
        std::size_t at = pos + *len;
        while (at < text.size()) {
          const text::Utf8Char c = text::decode_at(text, at);
          if (!text::is_white_space(c.cp)) break;
          at += c.len;
        }
        for (const std::string_view mark : kLeadingFillerMarks) {
          if (text.substr(at).starts_with(mark)) {
            // Takes ASCII spaces only, so a line feed after the mark survives.
            at += mark.size();
            while (at < text.size() && text[at] == ' ') ++at;
            removal_end = at;
            break;
          }
        }
        if (removal_end) break;
      }
    }
    if (removal_end) {
      // `blank` and `last_written` stay as they were, because nothing was written.
      pos = *removal_end;
      continue;
    }
    const text::Utf8Char c = text::decode_at(text, pos);
    out.append(text.substr(pos, c.len));
    // Other white space is copied but not recorded, so the space after a full stop does not hide
    // that a sentence has just ended.
    if (!text::is_white_space(c.cp) || c.cp == U'\n') {
      blank = false;
      last_written = c.cp;
    }
    pos += c.len;
  }
  return out;
}

}  // namespace vorbellix::dictionary::formatting
