/*
 * Turns text into lower-cased tokens that remember their byte range in the source, and derives
 * consonant keys under which a Latin and a Cyrillic spelling of a word can compare equal. tokenize
 * drives the first part: it gathers folded characters into a word, cuts the word where its script
 * changes, replaces known aliases and lets fold_numbers merge runs of number words into decimal
 * text. drop_list_words and the record builders then work on such tokens. The lookup tables are
 * matched exactly, so callers have to pass text that is already folded. The tables are constant
 * and no state is kept between calls.
 */
#include "pipeline/internal/guard/tokens.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::pipeline::guard {

namespace {

using text::append_utf8;
using text::decode_at;
using text::Utf8Char;

// Ceiling for the saturating arithmetic, and the starting last_scale, which lets a number accept
// whatever scale word comes first.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Compared with whole folded tokens, so a new entry must be lower case and spelled with "е" rather
// than "ё".
constexpr std::array<std::string_view, 25> kOrdinals{
    "первых", "вторых", "третьих", "четвертых", "пятых",  "шестых",  "седьмых", "восьмых", "девятых",
    "десятых", "first", "second",  "third",     "fourth", "fifth",   "sixth",   "seventh", "eighth",
    "ninth",  "tenth",  "firstly", "secondly",  "thirdly", "fourthly", "fifthly",
};

struct Alias {
  std::string_view from;
  std::string_view to;
};

// The match is on the whole token with no stemming, so an inflected form needs a row of its own.
// The left side must be folded and in a single script, because tokens are cut at script changes
// before this lookup.
constexpr std::array<Alias, 24> kDeveloperAliases{{
    {"кастом", "custom"},   {"композер", "composer"}, {"композера", "composer"}, {"кенвас", "canvas"},
    {"канвас", "canvas"},   {"докс", "docs"},         {"маркап", "markup"},      {"гит", "git"},
    {"игнор", "ignore"},    {"гитигнор", "gitignore"}, {"нода", "node"},         {"ноды", "node"},
    {"модулес", "modules"}, {"бранч", "branch"},      {"бранче", "branch"},      {"бранчем", "branch"},
    {"мд", "md"},           {"эмди", "md"},           {"дифф", "diff"},          {"диф", "diff"},
    {"реакт", "react"},     {"друпал", "drupal"},     {"апи", "api"},            {"джсон", "json"},
}};

struct NumberRow {
  std::string_view word;
  NumberKind kind;
  std::uint64_t value;
};

// The kind decides how a word combines with its neighbours, not just its size: "сто" is a finished
// hundreds value, while "hundred" multiplies the unit before it.
constexpr NumberRow kNumberWords[] = {
    {"zero", NumberKind::Unit, 0},          {"ноль", NumberKind::Unit, 0},
    {"one", NumberKind::Unit, 1},           {"один", NumberKind::Unit, 1},
    {"одна", NumberKind::Unit, 1},          {"одно", NumberKind::Unit, 1},
    {"two", NumberKind::Unit, 2},           {"два", NumberKind::Unit, 2},
    {"две", NumberKind::Unit, 2},           {"двух", NumberKind::Unit, 2},
    {"three", NumberKind::Unit, 3},         {"три", NumberKind::Unit, 3},
    {"трех", NumberKind::Unit, 3},          {"four", NumberKind::Unit, 4},
    {"четыре", NumberKind::Unit, 4},        {"четырех", NumberKind::Unit, 4},
    {"five", NumberKind::Unit, 5},          {"пять", NumberKind::Unit, 5},
    {"пяти", NumberKind::Unit, 5},          {"six", NumberKind::Unit, 6},
    {"шесть", NumberKind::Unit, 6},         {"шести", NumberKind::Unit, 6},
    {"seven", NumberKind::Unit, 7},         {"семь", NumberKind::Unit, 7},
    {"семи", NumberKind::Unit, 7},          {"eight", NumberKind::Unit, 8},
    {"восемь", NumberKind::Unit, 8},        {"восьми", NumberKind::Unit, 8},
    {"nine", NumberKind::Unit, 9},          {"девять", NumberKind::Unit, 9},
    {"девяти", NumberKind::Unit, 9},        {"ten", NumberKind::Teen, 10},
    {"десять", NumberKind::Teen, 10},       {"eleven", NumberKind::Teen, 11},
    {"одиннадцать", NumberKind::Teen, 11},  {"twelve", NumberKind::Teen, 12},
    {"двенадцать", NumberKind::Teen, 12},   {"thirteen", NumberKind::Teen, 13},
    {"тринадцать", NumberKind::Teen, 13},   {"fourteen", NumberKind::Teen, 14},
    {"четырнадцать", NumberKind::Teen, 14}, {"fifteen", NumberKind::Teen, 15},
    {"пятнадцать", NumberKind::Teen, 15},   {"sixteen", NumberKind::Teen, 16},
    {"шестнадцать", NumberKind::Teen, 16},  {"seventeen", NumberKind::Teen, 17},
    {"семнадцать", NumberKind::Teen, 17},   {"eighteen", NumberKind::Teen, 18},
    {"восемнадцать", NumberKind::Teen, 18}, {"nineteen", NumberKind::Teen, 19},
    {"девятнадцать", NumberKind::Teen, 19}, {"twenty", NumberKind::Tens, 20},
    {"двадцать", NumberKind::Tens, 20},     {"thirty", NumberKind::Tens, 30},
    {"тридцать", NumberKind::Tens, 30},     {"forty", NumberKind::Tens, 40},
    {"сорок", NumberKind::Tens, 40},        {"fifty", NumberKind::Tens, 50},
    {"пятьдесят", NumberKind::Tens, 50},    {"sixty", NumberKind::Tens, 60},
    {"шестьдесят", NumberKind::Tens, 60},   {"seventy", NumberKind::Tens, 70},
    {"семьдесят", NumberKind::Tens, 70},    {"eighty", NumberKind::Tens, 80},
    {"восемьдесят", NumberKind::Tens, 80},  {"ninety", NumberKind::Tens, 90},
    {"девяносто", NumberKind::Tens, 90},    {"сто", NumberKind::Hundreds, 100},
    {"двести", NumberKind::Hundreds, 200},  {"триста", NumberKind::Hundreds, 300},
    {"четыреста", NumberKind::Hundreds, 400}, {"пятьсот", NumberKind::Hundreds, 500},
    {"шестьсот", NumberKind::Hundreds, 600}, {"семьсот", NumberKind::Hundreds, 700},
    {"восемьсот", NumberKind::Hundreds, 800}, {"девятьсот", NumberKind::Hundreds, 900},
    {"hundred", NumberKind::Hundred, 100},  {"thousand", NumberKind::Scale, 1000},
    {"тысяча", NumberKind::Scale, 1000},    {"тысячи", NumberKind::Scale, 1000},
    {"тысячу", NumberKind::Scale, 1000},    {"тысяч", NumberKind::Scale, 1000},
    {"million", NumberKind::Scale, 1000000}, {"миллион", NumberKind::Scale, 1000000},
    {"миллиона", NumberKind::Scale, 1000000}, {"миллионов", NumberKind::Scale, 1000000},
};

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

std::string_view trim_view(std::string_view s) { return text::trim(s); }

// The length is in bytes and is written only when a marker is found.
bool is_marker_char(std::string_view s, std::size_t& len) {
  if (s.starts_with("-") || s.starts_with("*")) {
    len = 1;
    return true;
  }
  if (s.starts_with("\u2022")) {
    // The bullet U+2022 takes three bytes in UTF-8.
    len = 3;
    return true;
  }
  return false;
}

// One folded character of a word with the source range it came from.
struct Folded {
  char32_t cp;
  // Half-open byte range in the source, not in the folded text. Characters produced by
  // lower-casing one source character share the same range.
  std::size_t start;
  std::size_t end;
};

void fold_into(std::vector<Folded>& word, char32_t c, std::size_t start, std::size_t end) {
  // Both cases of "ё" become "е", so either spelling finds the same table rows. This has to come
  // before full_lower, since lower-casing alone would keep "ё" distinct.
  if (c == 0x401 || c == 0x451) {
    word.push_back({0x435, start, end});
  } else if (c >= 0xC0) {
    char32_t mapped[3];
    const std::size_t n = text::full_lower(c, mapped);
    for (std::size_t k = 0; k < n; ++k) word.push_back({mapped[k], start, end});
  } else {
    // Below 0xC0 the ASCII capitals are the letters to change, and their small forms lie 0x20
    // higher.
    word.push_back({(c >= 'A' && c <= 'Z') ? c + 0x20 : c, start, end});
  }
}

// A dot is not in the list, so "1.000" is read as the two numbers 1 and 0, while "1,000" is one
// number.
bool is_group_separator(char32_t c) { return c == ' ' || c == ',' || c == 0xA0 || c == 0x2009 || c == 0x202F; }

// A digit-group separator has an ASCII digit right before it and exactly three ASCII digits after.
bool separates_digit_group(std::string_view text, std::size_t pos, std::size_t len, char32_t previous) {
  if (!is_ascii_digit(previous)) return false;
  std::size_t at = pos + len;
  for (int k = 0; k < 3; ++k) {
    if (at >= text.size() || !is_ascii_digit(static_cast<unsigned char>(text[at]))) return false;
    ++at;
  }
  // A fourth digit means this is no group: "1,000" passes, "1,0000" does not. Longer numbers work
  // because the test is repeated at each separator, as at both commas of "12,345,678".
  return at >= text.size() || !is_ascii_digit(static_cast<unsigned char>(text[at]));
}

void emit_run(std::vector<GuardToken>& out, const std::vector<Folded>& word, std::size_t from, std::size_t to) {
  // split_by_script calls this without checking for an empty run, for example when a word begins
  // with a CJK character.
  if (from >= to) return;
  GuardToken token;
  for (std::size_t k = from; k < to; ++k) append_utf8(token.text, word[k].cp);
  // The range spans from the first character to the last, so separators dropped from the text stay
  // covered: "1 000" becomes "1000" with a range of five bytes.
  token.start = word[from].start;
  token.end = word[to - 1].end;
  out.push_back(std::move(token));
}

// Cuts one folded word where its script changes; every CJK character stands alone.
void split_by_script(std::vector<GuardToken>& out, const std::vector<Folded>& word) {
  std::size_t run_start = 0;
  WordScript run_script = WordScript::None;
  for (std::size_t k = 0; k < word.size(); ++k) {
    const WordScript cls = script_of_char(word[k].cp);
    // Closes the run collected so far, emits the character by itself and starts afresh after it.
    if (cls == WordScript::Cjk) {
      emit_run(out, word, run_start, k);
      emit_run(out, word, k, k + 1);
      run_start = k + 1;
      run_script = WordScript::None;
    } else if (cls != WordScript::None) {
      // Characters without a script, such as digits, join the current run and do not set its
      // script. "2кг" therefore stays whole, and "a1б" is cut into "a1" and "б".
      if (run_script == WordScript::None || run_script == cls) {
        run_script = cls;
      } else {
        emit_run(out, word, run_start, k);
        run_start = k;
        run_script = cls;
      }
    }
  }
  emit_run(out, word, run_start, word.size());
}

// The comparison is rearranged so that the check itself cannot overflow.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
// The zero test comes first to keep the division from dividing by zero.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return (b != 0 && a > kMax / b) ? kMax : a * b; }
std::uint64_t at_least_one(std::uint64_t x) { return std::max<std::uint64_t>(x, 1); }

// The number being folded out of consecutive tokens.
struct PendingNumber {
  // A number begun with digits can be continued by scale words alone; see extend.
  enum class From { Words, Digits } from = From::Words;
  // The value is total plus group: total holds the parts already multiplied by a scale, group the
  // part still waiting for one.
  std::uint64_t total = 0;
  std::uint64_t group = 0;
  // Scales must strictly decrease within one number.
  std::uint64_t last_scale = kMax;
  char last = 'u';  // u: unit or teen, t: tens, h: hundred, s: scale
  std::size_t start = 0;
  std::size_t end = 0;

  GuardToken token() const { return {std::to_string(sat_add(total, group)), start, end}; }

  bool scale(std::uint64_t value) {
    // Refusing an equal or larger scale ends the number: "two thousand three million" gives 2003
    // and then 1000000.
    if (value >= last_scale) return false;
    // With no group waiting, the scale counts once, so "million thousand" is 1001000. For "two
    // hundred thousand five", group 200 moves to total as 200000, and the later 5 makes 200005.
    total = sat_add(total, sat_mul(at_least_one(group), value));
    group = 0;
    last_scale = value;
    last = 's';
    return true;
  }

  // Whether the word continues this number; updates the state when it does.
  bool extend(const NumberWord& w) {
    // "5 thousand" becomes 5000, but in "5 thousand two" the 2 starts a new number.
    if (from == From::Digits) return w.kind == NumberKind::Scale && scale(w.value);
    switch (w.kind) {
      case NumberKind::Unit:
        // A unit may not follow another unit, so "one two" remains 1 and 2. Zero is accepted after
        // a scale but not after tens or hundreds: "twenty zero" gives 20 and 0.
        if (last == 's' || ((last == 't' || last == 'h') && w.value != 0)) {
          group = sat_add(group, w.value);
          last = 'u';
          return true;
        }
        return false;
      case NumberKind::Teen:
      case NumberKind::Tens:
        if (last == 'h' || last == 's') {
          group = sat_add(group, w.value);
          // A teen fills the places of both tens and unit, so it closes the group just as a unit
          // does; tens still leave room for a unit.
          last = w.kind == NumberKind::Teen ? 'u' : 't';
          return true;
        }
        return false;
      case NumberKind::Hundreds:
        if (last != 's') return false;
        // Plain assignment is enough here, because group is zero right after a scale.
        group = w.value;
        last = 'h';
        return true;
      case NumberKind::Hundred:
        // The limit of 9 rejects teens and compounds, which also leave last at 'u': "twenty five
        // hundred" gives 25 and 100. Right after a scale the group is zero and counts as one
        // hundred.
        if (last == 's' || (last == 'u' && group <= 9)) {
          group = sat_mul(at_least_one(group), 100);
          last = 'h';
          return true;
        }
        return false;
      case NumberKind::Scale:
        return scale(w.value);
    }
    return false;
  }
};

std::optional<PendingNumber> start_number(const GuardToken& t) {
  PendingNumber p;
  p.start = t.start;
  p.end = t.end;
  // Fifteen digits fit in 64 bits, so std::stoull cannot throw here. A longer digit string is no
  // number for this function and stays as plain text. Parsing also drops leading zeros: "007"
  // comes out as "7".
  if (t.text.size() <= 15 && is_ascii_digits(t.text)) {
    p.from = PendingNumber::From::Digits;
    p.group = std::stoull(t.text);
    return p;
  }
  const auto w = number_word(t.text);
  if (!w) return std::nullopt;
  switch (w->kind) {
    case NumberKind::Unit:
    case NumberKind::Teen:
      p.group = w->value;
      p.last = 'u';
      break;
    case NumberKind::Tens:
      p.group = w->value;
      p.last = 't';
      break;
    case NumberKind::Hundreds:
    case NumberKind::Hundred:
      p.group = w->value;
      p.last = 'h';
      break;
    case NumberKind::Scale:
      // A leading scale word means one of it and is already complete, so it goes to total:
      // "thousand five" is 1005. Setting last_scale keeps a second "thousand" from being added.
      p.total = w->value;
      p.last_scale = w->value;
      p.last = 's';
      break;
  }
  return p;
}

// Merges greedily from left to right. A merged token runs from the start of its first word to the
// end of its last, including whatever lies between them.
std::vector<GuardToken> fold_numbers(std::vector<GuardToken> tokens) {
  std::vector<GuardToken> out;
  out.reserve(tokens.size());
  std::optional<PendingNumber> pending;
  for (GuardToken& t : tokens) {
    if (pending) {
      const auto w = number_word(t.text);
      if (w && pending->extend(*w)) {
        pending->end = t.end;
        continue;
      }
      // The word that failed to extend the number is not consumed: it falls through to
      // start_number and may begin the next one.
      out.push_back(pending->token());
      pending.reset();
    }
    pending = start_number(t);
    if (!pending) out.push_back(std::move(t));
  }
  // A number at the end of the input has no following token to flush it.
  if (pending) out.push_back(pending->token());
  return out;
}

// Tells the Russian ordinals from the English ones for drop_list_words. The range а to я leaves
// out "ё", which folding has already replaced.
bool has_small_cyrillic(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_at(text, pos);
    if (c.cp >= 0x430 && c.cp <= 0x44F) return true;
    pos += c.len;
  }
  return false;
}

}  // namespace

bool is_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Distinguishes three results: nullopt when there is no marker, an empty view for a marker with
// nothing after it, and otherwise the trimmed item. The item is a view into line, so line must
// outlive it.
std::optional<std::string_view> strip_list_marker(std::string_view line) {
  const std::string_view s = text::trim_start(line);
  std::size_t len = 0;
  if (is_marker_char(s, len)) {
    if (s.size() == len) return std::string_view{};
    // The space is required, so "-5" and "**bold**" are not taken for list items.
    if (s[len] == ' ') return trim_view(s.substr(len + 1));
    return std::nullopt;
  }
  std::size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  // The size check protects the read of s[digits]. A bare "2024" has no marker, and "1.5" fails
  // further down for lack of a space.
  if (digits == 0 || digits >= s.size() || (s[digits] != '.' && s[digits] != ')')) return std::nullopt;
  if (s.size() == digits + 1) return std::string_view{};
  if (s[digits + 1] == ' ') return trim_view(s.substr(digits + 2));
  return std::nullopt;
}

// Overwrites the marker with spaces and keeps the byte length, so offsets found in the result also
// hold in the original line: "2. fix" becomes three spaces and "fix".
std::string blank_list_marker(std::string_view line) {
  const auto item = strip_list_marker(line);
  if (!item) return std::string(line);
  // Must come before the pointer subtraction, because an empty item may be a default view that
  // does not point into line.
  if (item->empty()) return std::string(line.size(), ' ');
  const std::size_t item_start = static_cast<std::size_t>(item->data() - line.data());
  std::string out(line);
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(item_start), ' ');
  return out;
}

// Expects lower-cased input: ASCII capitals, like digits and punctuation, yield None.
WordScript script_of_char(char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 0xDF && c <= 0x24F) || (c >= 0x1E00 && c <= 0x1EFF)) return WordScript::Latin;
  if (c >= 0x400 && c <= 0x4FF) return WordScript::Cyrillic;
  if ((c >= 0x600 && c <= 0x6FF) || (c >= 0x750 && c <= 0x77F) || (c >= 0xFB50 && c <= 0xFDFF) ||
      (c >= 0xFE70 && c <= 0xFEFF))
    return WordScript::Arabic;
  if (c >= 0x900 && c <= 0x97F) return WordScript::Devanagari;
  // Kana and Han share one class, so tokenize emits them character by character.
  if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) ||
      (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF))
    return WordScript::Cjk;
  if ((c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0xAC00 && c <= 0xD7AF))
    return WordScript::Hangul;
  return WordScript::None;
}

// Offsets in the result are bytes of text. "Двадцать пять файлов" yields "25", whose range covers
// the first two words, and "файлов".
std::vector<GuardToken> tokenize(std::string_view text) {
  std::vector<GuardToken> tokens;
  std::vector<Folded> word;
  // Holds the source character before the current one, unfolded; zero is not a digit, so a leading
  // separator cannot join a group.
  char32_t previous = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_at(text, pos);
    if (text::is_letter_or_digit(c.cp)) {
      fold_into(word, c.cp, pos, pos + c.len);
    } else if (!(is_group_separator(c.cp) && !word.empty() && separates_digit_group(text, pos, c.len, previous))) {
      // Reached for a character that ends a word. A separator inside a digit group skips this
      // branch and leaves the word open, so the digits after it are appended to the same word.
      if (!word.empty()) split_by_script(tokens, word);
      word.clear();
    }
    previous = c.cp;
    pos += c.len;
  }
  // The last word has no character after it to trigger the cut.
  if (!word.empty()) split_by_script(tokens, word);

  for (GuardToken& t : tokens) {
    // Replaces the text alone; the range still points at the word as it was written.
    if (const auto alias = developer_alias(t.text)) t.text = std::string(*alias);
  }
  return fold_numbers(std::move(tokens));
}

// Expects the output of tokenize, where "number three" has already become "number" and "3".
std::vector<GuardToken> drop_list_words(std::vector<GuardToken> tokens) {
  std::vector<GuardToken> kept;
  kept.reserve(tokens.size());
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    GuardToken& t = tokens[k];
    if (std::find(kOrdinals.begin(), kOrdinals.end(), t.text) != kOrdinals.end()) {
      // "во-первых" arrives as "во" and "первых", so the preposition already kept is taken back.
      // An English ordinal leaves the word before it alone.
      if (has_small_cyrillic(t.text) && !kept.empty() && (kept.back().text == "в" || kept.back().text == "во")) {
        kept.pop_back();
      }
      continue;
    }
    // Without a number after it, as in "number of files", the word is kept.
    if (t.text == "number" && k + 1 < tokens.size() && is_ascii_digits(tokens[k + 1].text)) {
      ++k;
      continue;
    }
    kept.push_back(std::move(t));
  }
  return kept;
}

std::vector<std::string> item_words(std::string_view text) {
  std::vector<std::string> words;
  for (GuardToken& t : tokenize(text)) words.push_back(std::move(t.text));
  return words;
}

std::optional<NumberWord> number_word(std::string_view text) {
  for (const NumberRow& row : kNumberWords) {
    if (row.word == text) return NumberWord{row.kind, row.value};
  }
  return std::nullopt;
}

// The result views the constant table, not the argument, so the caller may overwrite the token it
// passed in.
std::optional<std::string_view> developer_alias(std::string_view token_text) {
  for (const Alias& a : kDeveloperAliases) {
    if (a.from == token_text) return a.to;
  }
  return std::nullopt;
}

// None means either mixed scripts or no classified letter. Digits are ignored, so "css3" is Latin,
// while "CSS" in capitals is None.
WordScript script_of(std::string_view text) {
  WordScript found = WordScript::None;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_at(text, pos);
    pos += c.len;
    if (!text::is_letter(c.cp)) continue;
    const WordScript cls = script_of_char(c.cp);
    if (cls == WordScript::None) continue;
    if (found == WordScript::None) {
      found = cls;
    } else if (found != cls) {
      return WordScript::None;
    }
  }
  return found;
}

namespace {

// Latin letter pairs that stand for one consonant, with the consonant's key.
struct Digraph {
  char32_t first;
  char32_t second;
  std::u32string_view key;
};
// "ch" and "sh" map to the keys of the Cyrillic letters "ч" and "ш", which makes the two spellings
// meet.
constexpr std::array<Digraph, 4> kDigraphs{{
    {U'c', U'h', U"ч"}, {U'c', U'k', U"k"}, {U'p', U'h', U"f"}, {U's', U'h', U"ш"},
}};

// The key of each consonant letter, Latin and Cyrillic; letters outside the table (vowels, signs)
// have none. A Latin "c" is decided by the letter after it.
struct Consonant {
  std::u32string_view letters;
  std::u32string_view key;
};
// Voiced "z" and "з" share the key of "s", so they do not tell words apart. A key may be longer
// than one character, as for "j" and "x".
constexpr std::array<Consonant, 22> kConsonants{{
    {U"p", U"p"},     {U"s", U"s"},       {U"bб", U"b"}, {U"kqк", U"k"}, {U"dд", U"d"}, {U"fф", U"f"},
    {U"gгґ", U"g"},  {U"hх", U"h"},      {U"j", U"dж"}, {U"lл", U"l"},  {U"mм", U"m"}, {U"nн", U"n"},
    {U"rр", U"r"},    {U"zзс", U"s"},     {U"tт", U"t"}, {U"vwв", U"v"}, {U"x", U"ks"}, {U"ж", U"ж"},
    {U"п", U"p"},     {U"ц", U"ts"},      {U"ч", U"ч"},  {U"шщ", U"ш"},
}};

std::u32string_view consonant_of(char32_t c, char32_t next) {
  // Soft before e, i and y, hard elsewhere, including at the end of the text, where next is zero.
  if (c == U'c') return next == U'e' || next == U'i' || next == U'y' ? U"s" : U"k";
  for (const Consonant& row : kConsonants)
    if (row.letters.find(c) != std::u32string_view::npos) return row.key;
  return {};
}

}  // namespace

// Reduces a word to its consonant sounds: "docker" gives d, k for "ck", and r, and "докер" gives
// the same "dkr". Input should be lower case, since the tables hold small letters.
std::string consonant_key(std::string_view text, WordScript /*script*/) {
  const std::u32string s = text::to_u32(text);
  std::u32string key;
  const auto put = [&key](std::u32string_view piece) {
    for (char32_t c : piece) {
      // Compares with the last key character, not the last letter, so repeats collapse even across
      // a vowel: "commit" and "коммит" both give "kmt", and "papa" gives "p".
      if (key.empty() || key.back() != c) key.push_back(c);
    }
  };
  for (std::size_t k = 0; k < s.size(); ++k) {
    const char32_t c = s[k];
    const char32_t next = k + 1 < s.size() ? s[k + 1] : 0;
    // Pairs are tried before single letters; otherwise "sh" would give "s" and "h" and miss "ш".
    const auto pair = std::find_if(kDigraphs.begin(), kDigraphs.end(),
                                   [&](const Digraph& d) { return d.first == c && d.second == next; });
    if (pair != kDigraphs.end()) {
      put(pair->key);
      ++k;
      continue;
    }
    put(consonant_of(c, next));
  }
  return text::to_utf8(key);
}

// Fills the keys for a word wholly in Latin or Cyrillic letters, digits aside; other words get
// their text, range and script.
GuardWord word_record(const GuardToken& token) {
  GuardWord w;
  w.text = token.text;
  w.start = token.start;
  w.end = token.end;
  w.script = script_of(token.text);
  if (w.script == WordScript::Latin || w.script == WordScript::Cyrillic) {
    const std::string key = consonant_key(token.text, w.script);
    // Two-character keys are left out here but still allowed as loose keys: "git" has no key, yet
    // its loose key is "gt".
    if (text::char_count(key) > 2) w.key = key;
    std::string loose;
    for (std::size_t pos = 0; pos < key.size();) {
      // The pair is three bytes, one for "d" and two for "ж". Reading it as "g" lets "джиф", with
      // key "dжf", meet "gif" under the loose key "gf".
      if (key.compare(pos, 3, "dж") == 0) {
        loose += 'g';
        pos += 3;
      } else {
        loose += key[pos++];
      }
    }
    if (text::char_count(loose) >= 2) w.loose_key = std::move(loose);
  }
  return w;
}

// Treats two words as if written together, with first preceding second in the source. The keys are
// rebuilt from the joined text, because a digraph or a repeated consonant can span the seam.
GuardWord join_records(const GuardWord& first, const GuardWord& second) {
  GuardWord joined = word_record({first.text + second.text, first.start, second.end});
  // Both parts having loose keys means each is Latin or Cyrillic, so None here signals one of
  // each. word_record gives such a mixed word no keys, and the two loose keys are simply placed
  // end to end; key stays unset.
  if (joined.script == WordScript::None && first.loose_key && second.loose_key) {
    joined.loose_key = *first.loose_key + *second.loose_key;
  }
  return joined;
}

}  // namespace vorbellix::pipeline::guard
