/*
 * Adjusts dictated text to its surroundings, working on UTF-32 copies where single characters are
 * examined and returning UTF-8. The main path is fit_to_cursor: language spacing and the chat
 * period come first, then, if the text around the cursor is known, the first letter, the end marks
 * and the outer spaces. Its capital rule, keeps_capital, is shared with fit_replacement, which
 * fits a new text to the one it replaces. Separately, strip_spoken_send recognises a closing send
 * command and cuts it off. No state is kept between calls.
 */
#include "inject/fit.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "dictionary/formatting/french_spacing.hpp"
#include "dictionary/learn/align.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/sentence_ends.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::inject::fit {

namespace {

using text::is_white_space;

bool in(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// No space is added after these on the left of the cursor. The straight quotes stand in this set
// and in kClosers, because the character alone does not tell whether it opens or closes.
constexpr std::u32string_view kOpeners =
    U"\"#'(-/@[{\u00A1\u00AB\u00BF\u2018\u201C\u201E\u3008\u300A\u300C\u300E\u3010\u3014\uFF08";
constexpr std::u32string_view kClosers =
    U"!\"'),.:;?]}\u00BB\u060C\u061B\u061F\u2019\u201D\u2026\u3001\u3002\u3009\u300B\u300D\u300F\u3011\u3015"
    U"\uFF01\uFF09\uFF0C\uFF1A\uFF1B\uFF1F";
constexpr std::u32string_view kClosingAfterWord = U"\"')\u2019\u201D\u00BB";

bool alnum(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }
bool lower_letter(char32_t c) { return text::is_lowercase(c); }
// French sets a space before these marks, which is why fit_to_cursor treats them apart from the
// other closers.
bool is_high_mark(char32_t c) { return c == U':' || c == U'!' || c == U'?' || c == U';'; }

bool is_french(std::optional<std::string_view> language) {
  return language && text::base_language(*language) == "fr";
}

std::vector<std::u32string_view> split_ws(std::u32string_view text) {
  std::vector<std::u32string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_white_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_white_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Peels closing quotes and brackets first, so a word such as done.") is judged by its full stop; a
// word made only of such closers ends no sentence.
bool ends_sentence32(std::u32string_view word) {
  while (!word.empty() && in(word.back(), kClosingAfterWord)) word.remove_suffix(1);
  if (word.empty()) return false;
  const char32_t c = word.back();
  return text::is_sentence_end(c, text::SentenceEnd::word);
}

// The result is a view into the argument, and drop_chat_period depends on that when it works out
// the offset of the trimmed part.
std::u32string_view trim32(std::u32string_view t) {
  while (!t.empty() && is_white_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_white_space(t.back())) t.remove_suffix(1);
  return t;
}

std::u32string_view trim_non_alnum32(std::u32string_view t) {
  while (!t.empty() && !alnum(t.front())) t.remove_prefix(1);
  while (!t.empty() && !alnum(t.back())) t.remove_suffix(1);
  return t;
}

// Full lower case of a text, without the Turkic rule (the comparison key of the send phrases and
// the modal words).
std::u32string lower32(std::u32string_view t) {
  std::u32string out;
  for (const char32_t c : t) {
    // One character can lower to several, so the buffer has room for three and only the n that
    // were written are appended.
    char32_t m[3];
    const std::size_t n = text::full_lower(c, m);
    out.append(m, n);
  }
  return out;
}

// Walks back from the cursor to the first character that decides. Spaces and the inverted marks ¡
// and ¿ are passed over, so "Hola. ¿" is judged by its full stop, while a newline is not skipped
// and goes to the test itself. With nothing before the cursor a sentence starts.
bool starts_sentence(std::u32string_view before) {
  for (std::size_t i = before.size(); i > 0; --i) {
    const char32_t c = before[i - 1];
    if (is_white_space(c) && c != U'\n') continue;
    if (c == 0xA1 || c == 0xBF) continue;
    return text::is_sentence_end(c, text::SentenceEnd::before_cursor);
  }
  return true;
}

}  // namespace

bool ends_sentence(std::string_view word) { return ends_sentence32(text::to_u32(word)); }

std::string_view trim_non_alphanumeric(std::string_view word) { return dictionary::learn::core_of(word); }

std::string drop_chat_period(std::string_view text, const std::optional<CursorContext>& context) {
  const std::u32string all = text::to_u32(text);
  const std::u32string_view t = trim32(all);
  if (t.find(U'\n') != std::u32string_view::npos) return std::string(text);
  // A full stop preceded by another is taken as an ellipsis and stays.
  if (t.empty() || t.back() != U'.' || (t.size() >= 2 && t[t.size() - 2] == U'.')) return std::string(text);
  const auto words = split_ws(t);
  // The final full stop counts as well: "Yes. Bye." has two sentence ends and loses its last,
  // "Yes. Ok. Bye." has three and stays whole.
  if (std::count_if(words.begin(), words.end(), ends_sentence32) >= 3) return std::string(text);
  if (context) {
    const std::u32string before = text::to_u32(context->before);
    const std::u32string after = text::to_u32(context->after);
    // Joins the part of the cursor's line before it with the part after it. Sentence ends on other
    // lines have no say.
    std::u32string line = before.substr(before.rfind(U'\n') == std::u32string::npos ? 0 : before.rfind(U'\n') + 1);
    line += after.substr(0, after.find(U'\n'));
    for (const auto w : split_ws(line)) {
      if (ends_sentence32(w)) return std::string(text);
    }
  }
  // Only the full stop is removed; white space around the message is copied back, so " ok. "
  // becomes " ok ".
  const std::size_t lead = static_cast<std::size_t>(t.data() - all.data());
  std::u32string out = all.substr(0, lead);
  out.append(t.substr(0, t.size() - 1));
  out.append(all.substr(lead + t.size()));
  return text::to_utf8(out);
}

// Tests the first run of letters, digits and apostrophes, and each rule that applies answers true
// at once. Only a first word that no rule covers may be lowered.
bool keeps_capital(std::string_view text, std::span<const std::string> terms) {
  const std::u32string t = text::to_u32(text);
  std::size_t n = 0;
  while (n < t.size() && (alnum(t[n]) || t[n] == U'\'' || t[n] == 0x2019)) ++n;
  const std::u32string_view first(t.data(), n);
  if (first.empty()) return true;
  // A text of one or two words is too short to judge, so its capital stays.
  if (split_ws(t).size() < 3) return true;
  const std::size_t apostrophe = first.find_first_of(U"'\u2019");
  if (first.substr(0, apostrophe) == U"I") return true;
  const auto letters = std::count_if(first.begin(), first.end(), text::is_alphabetic);
  // At least two letters are needed, so a lone "A" does not pass for an acronym.
  if (letters >= 2 && std::none_of(first.begin(), first.end(), lower_letter)) return true;
  if (std::any_of(first.begin() + 1, first.end(), text::is_uppercase)) return true;
  // The comparison is exact in case and looks at the first word of a term only: the term "Paris
  // office" protects "Paris".
  for (const std::string& term : terms) {
    const std::u32string term32 = text::to_u32(term);
    const auto term_words = split_ws(term32);
    if (!term_words.empty() && term_words.front() == first) return true;
  }
  for (const auto w : split_ws(std::u32string_view(t).substr(n))) {
    if (trim_non_alnum32(w) == first) return true;
  }
  return false;
}

std::string fit_to_cursor(std::string_view text, std::optional<std::string_view> language,
                          front_app::AppSurface surface, const std::optional<CursorContext>& context,
                          std::span<const std::string> terms) {
  std::string fitted(text);
  if (is_french(language)) fitted = dictionary::formatting::french_spacing(fitted);
  if (surface == front_app::AppSurface::Chat) fitted = drop_chat_period(fitted, context);
  // French spacing and the chat period apply without a context; everything below needs the
  // neighbouring text.
  if (!context) return fitted;

  const std::u32string whole = text::to_u32(fitted);
  const std::u32string_view trimmed = trim32(whole);
  if (trimmed.empty() || trimmed.find(U'\n') != std::u32string_view::npos) return fitted;
  // From here the text is rebuilt without its outer white space, and spaces come back only where
  // the neighbours call for them. Blank and multi-line texts have already left with theirs
  // untouched.
  std::u32string t(trimmed);
  const std::u32string before = text::to_u32(context->before);
  const std::u32string after = text::to_u32(context->after);

  if (!starts_sentence(before)) {
    // German writes its nouns with capitals, so a capital there does not show that a sentence
    // begins, and it is left alone.
    const bool german = language && language->starts_with("de");
    const std::string t8 = text::to_utf8(t);
    if (!german && !keeps_capital(t8, terms)) {
      std::string lowered;
      text::push_lowercase(lowered, t.front(), text::is_turkic(language, t8));
      t = text::to_u32(lowered) + t.substr(1);
    }
  }

  // Looks past white space, so "soon." before " and then" loses its full stop. A text made only of
  // end marks can become empty here, hence the emptiness checks that follow.
  const auto next = std::find_if_not(after.begin(), after.end(), is_white_space);
  if (next != after.end() && lower_letter(*next)) {
    while (!t.empty() && text::is_sentence_end(t.back(), text::SentenceEnd::cut)) t.pop_back();
  }

  const bool first_no_space = !t.empty() && text::is_no_space_script(t.front());
  const bool last_no_space = !t.empty() && text::is_no_space_script(t.back());

  if (!before.empty()) {
    const char32_t p = before.back();
    if (!is_white_space(p) && !in(p, kOpeners) && !text::is_no_space_script(p) && !first_no_space) {
      t.insert(t.begin(), U' ');
    }
  }
  if (!after.empty()) {
    const char32_t a = after.front();
    if (!is_white_space(a) && !in(a, kClosers) && !text::is_no_space_script(a) && !last_no_space) {
      t.push_back(U' ');
    }
    // These marks are all in kClosers, so no plain space was added above. French gets a no-break
    // space before a colon and a narrow one before the others, unless the text already ends in
    // white space.
    if (is_high_mark(a) && is_french(language) && (t.empty() || !is_white_space(t.back()))) {
      t.push_back(a == U':' ? char32_t{0xA0} : char32_t{0x202F});
    }
  }
  return text::to_utf8(t);
}

// Traced on "Send it, press enter!": the closing run yields the mark "!", the phrase is cut to
// leave "Send it,", the comma goes, and the mark returns to give "Send it!".
std::optional<std::string> strip_spoken_send(std::string_view text) {
  static constexpr std::array<std::u32string_view, 4> kPhrases = {U"press enter", U"нажми энтер", U"нажми enter",
                                                                  U"нажми ввод"};
  static constexpr std::array<std::u32string_view, 13> kModals = {
      U"to", U"и", U"and", U"can", U"then", U"just", U"must", U"will", U"should", U"если", U"когда", U"потом", U"чтобы"};
  static constexpr std::array<std::u32string_view, 6> kOpenersOfClause = {U"if", U"when", U"once",
                                                                          U"как", U"если", U"когда"};
  constexpr std::u32string_view kRunMarks = U"!,-.:;?\u2026";
  constexpr std::u32string_view kSeparators = U",;:-\u2014\u2013";

  std::u32string t = text::to_u32(text);
  while (!t.empty() && is_white_space(t.back())) t.pop_back();
  std::size_t b = t.size();
  while (b > 0 && (is_white_space(t[b - 1]) || in(t[b - 1], kRunMarks))) --b;
  std::optional<char32_t> mark;
  for (std::size_t i = b; i < t.size(); ++i) {
    if (t[i] == U'.' || t[i] == U'!' || t[i] == U'?') {
      mark = t[i];
      break;
    }
  }

  std::optional<std::size_t> start;
  const std::u32string_view head(t.data(), b);
  for (const auto phrase : kPhrases) {
    if (phrase.size() > head.size()) continue;
    const std::size_t at = head.size() - phrase.size();
    if (lower32(head.substr(at)) != lower32(phrase)) continue;
    // The phrase must begin at a word boundary, so "depress enter" is not a command.
    if (at > 0 && alnum(head[at - 1])) continue;
    start = at;
    break;
  }
  if (!start) return std::nullopt;

  std::u32string r = t.substr(0, *start);
  while (!r.empty() && is_white_space(r.back())) r.pop_back();

  const auto words = split_ws(r);
  // In "you have to press enter" the phrase belongs to the sentence, so nothing is cut.
  // Punctuation after the last word skips this test: "then, press enter" is still a command.
  if (!words.empty() && alnum(words.back().back())) {
    const std::u32string key = lower32(trim_non_alnum32(words.back()));
    if (std::find(kModals.begin(), kModals.end(), key) != kModals.end()) return std::nullopt;
  }
  const std::size_t clause_at = r.find_last_of(U".!?\n");
  const std::u32string_view clause =
      std::u32string_view(r).substr(clause_at == std::u32string::npos ? 0 : clause_at + 1);
  const auto clause_words = split_ws(clause);
  // "When you are done, press enter" is an instruction to someone else: its clause opens with
  // "when" and ends in a comma directly before the phrase.
  if (!r.empty() && r.back() == U',' && !clause_words.empty()) {
    const std::u32string key = lower32(trim_non_alnum32(clause_words.front()));
    if (std::find(kOpenersOfClause.begin(), kOpenersOfClause.end(), key) != kOpenersOfClause.end()) {
      return std::nullopt;
    }
  }

  // Taken before the separators are stripped, since it tells whether the text already had its own
  // sentence mark; "Done. Press enter." gives "Done." and not a doubled full stop.
  const std::optional<char32_t> k = r.empty() ? std::nullopt : std::optional<char32_t>(r.back());
  while (!r.empty() && (is_white_space(r.back()) || in(r.back(), kSeparators))) r.pop_back();
  // An empty string means the command stood alone, which the caller must tell apart from nullopt,
  // no command at all.
  if (r.empty() || std::none_of(r.begin(), r.end(), alnum)) return std::string();
  if (mark && !(k && (*k == U'.' || *k == U'!' || *k == U'?'))) r.push_back(*mark);
  return text::to_utf8(r);
}

bool is_end_mark(char32_t c) { return text::is_sentence_end(c, text::SentenceEnd::cut); }

std::string_view strip_end_marks(std::string_view text) {
  while (!text.empty()) {
    const auto last = text::last_char(text);
    if (!is_end_mark(last.cp)) break;
    // Removes the whole encoded character, as marks such as … take several bytes.
    text.remove_suffix(last.len);
  }
  return text;
}

// Replacing "we go" with "The meeting is off." gives "the meeting is off": the old text began in
// lower case and had no end mark. If the old text has an end mark, the new one keeps whatever
// ending it brings.
std::string fit_replacement(std::string_view new_text, std::string_view old_text) {
  const std::string_view o = text::trim(old_text);
  std::string n(text::trim(new_text));
  if (!o.empty() && !n.empty()) {
    const char32_t o0 = text::decode_at(o, 0).cp;
    const auto n0 = text::decode_at(n, 0);
    const bool o_lower = (o0 >= U'a' && o0 <= U'z') || text::is_lowercase(o0);
    const bool n_upper = (n0.cp >= U'A' && n0.cp <= U'Z') || text::is_uppercase(n0.cp);
    if (o_lower && n_upper && n.find('\n') == std::string::npos && !keeps_capital(n, {})) {
      const bool turkic = text::has_turkic_letter(n) || text::is_turkic(std::nullopt, old_text);
      std::string lowered;
      text::push_lowercase(lowered, n0.cp, turkic);
      n.replace(0, n0.len, lowered);
    }
  }
  if (o.empty() || !is_end_mark(text::last_char(o).cp)) n = std::string(strip_end_marks(n));
  const std::size_t lead = static_cast<std::size_t>(text::trim_start(old_text).data() - old_text.data());
  const std::string_view trailing = old_text.substr(text::trim_end(old_text).size());
  // A blank old text is copied once, in front of the new one, and the trailing part is then left
  // out so its white space is not doubled.
  std::string out(old_text.substr(0, o.empty() ? old_text.size() : lead));
  out += n;
  if (!o.empty()) out += trailing;
  return out;
}

}  // namespace vorbellix::inject::fit
