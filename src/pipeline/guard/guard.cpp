/*
 * Decides whether a model's cleaned text may replace what was said, repairs it where it can, and
 * otherwise names a reason to keep the raw words. check_cleanup chooses the depth by transform.
 * The full path looks for invented lists, aligns the two texts, applies the overall limits and
 * then examines each gap. After that, words moved to another script or swapped for others are put
 * back from the speech, and the repaired text must pass the limits and gap checks again. The
 * alignment's byte offsets tie these steps together, so each one needs the very text the alignment
 * was built from.
 */
#include "pipeline/internal/guard/guard.hpp"

#include <algorithm>
#include <array>

#include "core/log.hpp"
#include "dictionary/formatting/list_tests.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "text/words.hpp"

namespace vorbellix::pipeline::guard {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::pipeline::guard";

using text::decode_at;
using text::Utf8Char;

// Transforms that should keep the speaker's own words and therefore get the full guard.
constexpr std::array<std::string_view, 4> kFullGuardIds{"clean", "casual", "technical", "professional_email"};

// Spoken words that hint at an enumeration; each occurrence allows the model one more list item.
constexpr std::array<std::string_view, 39> kListCues{
    "и",     "или",    "а",      "также",  "потом",  "затем",   "далее",    "наконец", "сначала", "первое",
    "второе", "третье", "первых", "вторых", "третьих", "and",     "or",       "then",    "also",    "next",
    "finally", "first", "second", "third",  "fourth", "fifth",   "firstly",  "secondly", "thirdly", "one",
    "two",   "three",  "four",   "five",   "один",   "два",     "три",      "четыре",  "пять",
};

// An item opening with one of these reads as the rest of a sentence cut into lines, and is
// refused.
constexpr std::array<std::string_view, 20> kConnectives{
    "y", "e", "и", "а", "or", "ou", "and", "but", "who", "que", "und", "но", "that", "quem", "oder", "which",
    "where", "или", "что", "чтобы",
};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

bool is_separator(char32_t c) {
  return c == ',' || c == ';' || c == '.' || c == '!' || c == '?' || c == ':' || c == '\n' || c == 0x2014;
}

// Lines at line feeds, a carriage return before a line feed dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  LineCursor cursor{text};
  while (const auto line = cursor.next()) lines.push_back(*line);
  return lines;
}

// The first run of non-white-space characters, cut of non-letters at both ends, in lower case.
std::string first_word(std::string_view item) {
  const std::string_view t = text::trim_start(item);
  std::size_t end = 0;
  while (end < t.size()) {
    const Utf8Char c = decode_at(t, end);
    if (text::is_white_space(c.cp)) break;
    end += c.len;
  }
  // Trimming works on code points, so a non-ASCII quote goes as a whole. A run made only of
  // punctuation ends up empty, which matches no connective.
  std::u32string word = text::to_u32(t.substr(0, end));
  while (!word.empty() && !text::is_letter_or_digit(word.back())) word.pop_back();
  std::size_t lead = 0;
  while (lead < word.size() && !text::is_letter_or_digit(word[lead])) ++lead;
  return text::lowercase_text(text::to_utf8(std::u32string_view(word).substr(lead)), false);
}

// The stem covers the inflected forms of the Russian relative pronoun, such as "который" and
// "которая".
bool is_connective(std::string_view word) { return in(kConnectives, word) || word.starts_with("котор"); }

// Refuses list items that the speech gives no ground for. Items already marked as such in the
// spoken text are not questioned. The rest must look like items and not like pieces of a sentence,
// then stay within what separators and cue words allow, or follow a lead-in as a plausible list.
std::optional<GuardReason> list_check(std::string_view spoken, std::string_view model) {
  std::vector<std::vector<std::string>> known;
  for (std::string_view line : split_lines(spoken)) {
    if (const auto item = strip_list_marker(line)) known.push_back(item_words(*item));
  }
  std::vector<std::string> invented;
  LineCursor cursor{model};
  while (auto item = find_invented_item(cursor, known)) invented.push_back(std::move(*item));
  if (invented.empty()) return std::nullopt;

  // Semicolons are accepted as a list style only if there are two or more new items and each but
  // the last ends in one.
  bool semicolons = invented.size() >= 2;
  for (std::size_t k = 0; semicolons && k + 1 < invented.size(); ++k) {
    semicolons = !invented[k].empty() && invented[k].back() == ';';
  }
  for (const std::string& item : invented) {
    if (item.empty()) return GuardReason::InventsAList;
    const char last = item.back();
    // A trailing comma shows a sentence broken across lines, as does a semicolon outside that
    // consistent style.
    if (last == ',' || (last == ';' && !semicolons)) return GuardReason::InventsAList;
    if (is_connective(first_word(item))) return GuardReason::InventsAList;
  }

  std::size_t separators = 0;
  for (std::size_t pos = 0; pos < spoken.size();) {
    const Utf8Char c = decode_at(spoken, pos);
    if (is_separator(c.cp)) ++separators;
    pos += c.len;
  }
  std::size_t cues = 0;
  for (const std::string& w : text::word_list(spoken)) cues += in(kListCues, w) ? 1 : 0;
  // Each separator or cue pays for one item, with two more free. One comma and one "then" allow
  // four items; a fifth goes on to the stricter tests.
  if (invented.size() <= separators + cues + 2) return std::nullopt;
  // Past the allowance, speech that has separators is refused at once. Only speech without any
  // gets the lead-in test, since there the missing marks can't count against a list.
  if (separators > 0) return GuardReason::InventsAList;

  // Ends up as the last non-blank line before the first list item. It must have two words or more
  // to introduce anything.
  std::optional<std::string_view> lead_in;
  for (std::string_view line : split_lines(model)) {
    if (strip_list_marker(line)) break;
    if (!text::is_blank(line)) lead_in = line;
  }
  if (!lead_in || text::word_list(*lead_in).size() < 2) return GuardReason::InventsAList;
  std::vector<std::string_view> items;
  for (const std::string& item : invented) {
    // Closing semicolons and full stops are cut so that the list test sees the bare item. The
    // views point into invented, which outlives them.
    std::string_view cut = item;
    while (!cut.empty() && (cut.back() == ';' || cut.back() == '.')) cut.remove_suffix(1);
    items.push_back(cut);
  }
  if (!dictionary::formatting::items_form_list(items, std::nullopt)) return GuardReason::InventsAList;
  return std::nullopt;
}

// Translation is tested first, because a translated text would usually break the word limits too
// and be logged under the vaguer reason. A count equal to the limit passes: with 30 spoken words,
// 10 lost are accepted and 11 refused.
std::optional<GuardReason> limits(const Alignment& al) {
  const GuardVerdict v = assess(al);
  if (v.translated) return GuardReason::Translated;
  if (v.translated_part) return GuardReason::TranslatedPart;
  if (v.lost > v.limit || v.added > v.limit) return GuardReason::ChangedTooMuch;
  return std::nullopt;
}

// Works in one direction: a spoken word in one of these scripts accounts for an output word in any
// other, but a Latin or Cyrillic one doesn't account for output in these.
bool explains_across_scripts(WordScript in_script, WordScript out_script) {
  const bool dense = in_script == WordScript::Arabic || in_script == WordScript::Cjk ||
                     in_script == WordScript::Hangul || in_script == WordScript::Devanagari;
  return dense && in_script != out_script;
}

bool is_plain_number(const GuardWord& w) { return is_ascii_digits(w.text); }

// The lighter check for transforms that may reword freely: lost and added words are ignored, and
// only a change of language is refused.
GuardOutcome translation_check(std::string_view spoken, std::string_view model) {
  const auto al = align(spoken, model);
  if (!al) return Accept{std::string(model)};
  const GuardVerdict v = assess(*al);
  std::optional<GuardReason> reason;
  if (v.translated) {
    reason = GuardReason::Translated;
  } else if (v.translated_part) {
    reason = GuardReason::TranslatedPart;
  }
  // log_rejection is true only when there is a reason, so the dereference can't meet an empty
  // optional.
  if (log_rejection(reason, spoken, model)) return Reject{*reason};
  return Accept{std::string(model)};
}

GuardOutcome full_guard(std::string_view spoken, std::string_view model, std::span<const std::string> terms) {
  const auto reject = [&](GuardReason r) -> GuardOutcome {
    log_rejection(r, spoken, model);
    return Reject{r};
  };
  // Comes before the alignment because that ignores list markers: the same words broken into an
  // invented list would align as identical and be accepted below.
  if (const auto r = list_check(spoken, model)) return reject(*r);
  const auto al = align(spoken, model);
  if (!al) return Accept{std::string(model)};
  if (const auto r = limits(*al)) return reject(*r);
  if (const auto r = check_gaps(*al, model, terms)) return reject(*r);

  std::vector<Span> spans = transliteration_spans(*al);
  const std::vector<CountedSpan> substitutions = substitution_spans(*al);
  std::size_t total = 0;
  for (const CountedSpan& s : substitutions) total += s.count;
  // A few substitutions are tolerated: one, or a fortieth of the input if that is more. With 120
  // words three may stay, while a fourth sends all of them back, not just the excess.
  if (total > std::max<std::size_t>(1, al->input.size() / 40)) {
    for (const CountedSpan& s : substitutions) spans.push_back(s.span);
  }
  // restore_spans needs the spans in output order. A gap can come from both searches, and the
  // stable sort keeps the two entries next to each other, so the loop below drops the second.
  std::stable_sort(spans.begin(), spans.end(),
                   [](const Span& a, const Span& b) { return a.output_start < b.output_start; });
  std::vector<Span> kept;
  for (const Span& s : spans) {
    if (kept.empty() || kept.back().output_start != s.output_start) kept.push_back(s);
  }
  if (kept.empty()) return Accept{std::string(model)};

  std::string restored = restore_spans(*al, spoken, model, kept);
  // Putting words back changes offsets and counts, so the text is aligned afresh. No alignment
  // means the words now equal the spoken ones, and there is nothing left to check.
  if (const auto again = align(spoken, restored); again && !recheck(restored, terms, *again)) {
    return reject(GuardReason::SwappedWords);
  }
  if (restored != model) {
    core::log::info(kTarget, "cleanup guard: put the speaker's words back ({} words in, {} out)",
                    text::word_list(spoken).size(), text::word_list(restored).size());
  }
  return Accept{std::move(restored)};
}

bool char_is_upper(char32_t c) { return text::is_uppercase(c); }
bool char_is_lower(char32_t c) { return text::is_lowercase(c); }

// Punctuation that may surround a path in running text, with angle and curly quotes given by code
// point. The slash and hyphen are absent, as next_path_like depends on them.
bool is_path_trim_char(char32_t c) {
  switch (c) {
    case '.': case ',': case ';': case ':': case '!': case '?': case '\'': case '"':
    case '(': case ')': case '[': case ']': case 0xAB: case 0xBB: case 0x201C: case 0x201D:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Indexed by the enumerator's value, so the table must follow the order of GuardReason and grow
// with it.
std::string_view reason_name(GuardReason reason) {
  static constexpr std::array<std::string_view, 9> kNames{
      "invents_a_list", "translated",      "translated_part", "changed_too_much", "foreign_word",
      "invented_term",  "invented_path",   "invented_number", "swapped_words",
  };
  return kNames[static_cast<std::size_t>(reason)];
}

// A position one past size() marks the end, which tells a finished cursor from one standing at a
// last empty line. "a\n" gives "a" and then "", and an empty text gives one empty line. A carriage
// return is kept on a last line that has no line feed.
std::optional<std::string_view> LineCursor::next() {
  if (pos > text.size()) return std::nullopt;
  const std::size_t nl = text.find('\n', pos);
  std::string_view line;
  if (nl == std::string_view::npos) {
    line = text.substr(pos);
    pos = text.size() + 1;
  } else {
    line = text.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos = nl + 1;
  }
  return line;
}

// The cursor belongs to the caller, so repeated calls carry on after the last item found. Items
// are compared as lists of words, and the returned text is a copy that doesn't depend on the
// model's buffer.
std::optional<std::string> find_invented_item(LineCursor& lines, std::span<const std::vector<std::string>> known) {
  while (const auto line = lines.next()) {
    const auto item = strip_list_marker(*line);
    if (!item) continue;
    const std::vector<std::string> words = item_words(*item);
    if (std::find(known.begin(), known.end(), words) == known.end()) return std::string(*item);
  }
  return std::nullopt;
}

GuardOutcome check_cleanup(std::string_view spoken, std::string_view model, const settings::Transform& transform,
                           std::span<const std::string> domain_terms) {
  // A user's own transform may do anything to the text, so it isn't measured against the speech.
  if (!transform.builtin) return Accept{std::string(model)};
  if (in(kFullGuardIds, transform.id)) return full_guard(spoken, model, domain_terms);
  // Translating replaces the words and the language on purpose, which the other checks would
  // refuse.
  if (transform.id.starts_with("translate_")) return Accept{std::string(model)};
  return translation_check(spoken, model);
}

// For a model that was given only the first part of the speech. The guard compares the answer with
// that part alone, as the tail would otherwise count as lost words. The tail is joined on
// afterwards, unaltered by the model, and a rejection passes through as it is.
GuardOutcome check_cleanup_of_cut(std::string_view seen, std::string_view tail, std::string_view model,
                                  const settings::Transform& transform, std::span<const std::string> domain_terms) {
  GuardOutcome outcome = check_cleanup(seen, model, transform, domain_terms);
  if (auto* accepted = std::get_if<Accept>(&outcome); accepted && !text::is_blank(tail)) {
    accepted->text = text::join_text_pieces(accepted->text, tail);
  }
  return outcome;
}

bool log_rejection(std::optional<GuardReason> reason, std::string_view spoken, std::string_view model) {
  if (!reason) return false;
  // Logs the reason and the word counts, not the dictated text itself.
  core::log::info(kTarget, "cleanup guard: {} ({} words in, {} out); using raw", reason_name(*reason),
                  text::word_list(spoken).size(), text::word_list(model).size());
  return true;
}

namespace {

using ByteRange = std::pair<std::size_t, std::size_t>;

// Which output words belong to an occurrence of a domain term.
std::vector<bool> mark_domain_terms(const Alignment& al, std::span<const std::string> domain_terms) {
  const std::size_t out_n = al.output.size();
  std::vector<bool> term_marked(out_n, false);
  for (const std::string& term : domain_terms) {
    const std::vector<std::string> words = item_words(term);
    // An empty term would match everywhere, and one longer than the output can't occur in it.
    if (words.empty() || words.size() > out_n) continue;
    for (std::size_t start = 0; start + words.size() <= out_n; ++start) {
      bool equal = true;
      for (std::size_t k = 0; equal && k < words.size(); ++k) equal = al.output[start + k].text == words[k];
      if (equal) std::fill_n(term_marked.begin() + static_cast<std::ptrdiff_t>(start), words.size(), true);
    }
  }
  return term_marked;
}

// For each output word of the gap, whether the gap's input accounts for it: a related word (alone,
// or two neighbours joined), a word in another script, or, for a number, any input word that is
// neither a number nor a function word. Two output words joined that match an input word both count.
std::vector<bool> explained_words(const Alignment& al, const Gap& gap) {
  // Neighbouring input words are also tried as one, so spoken "data base" accounts for "database".
  std::vector<GuardWord> joined_in;
  for (std::size_t i = gap.input_start; i + 1 < gap.input_end; ++i) {
    joined_in.push_back(join_records(al.input[i], al.input[i + 1]));
  }
  std::vector<bool> explained(gap.output_end - gap.output_start, false);
  // A numeral may stand for a number said in words, as "20" for "twenty". The words aren't
  // converted: one content word in the gap is enough, while other digits or function words alone
  // are not.
  bool input_has_word = false;
  for (std::size_t i = gap.input_start; i < gap.input_end; ++i) {
    const GuardWord& w = al.input[i];
    if (!is_plain_number(w) && !is_function_word(w.text)) input_has_word = true;
  }
  for (std::size_t o = gap.output_start; o < gap.output_end; ++o) {
    const GuardWord& out = al.output[o];
    bool ok = false;
    if (is_plain_number(out)) {
      ok = input_has_word;
    } else {
      const auto explains = [&out](const GuardWord& in) {
        return related_words(in, out) || explains_across_scripts(in.script, out.script);
      };
      for (std::size_t i = gap.input_start; !ok && i < gap.input_end; ++i) ok = explains(al.input[i]);
      for (std::size_t k = 0; !ok && k < joined_in.size(); ++k) ok = explains(joined_in[k]);
    }
    explained[o - gap.output_start] = ok;
  }
  // The reverse case, where "database" was said and "data base" written. Neither half need
  // resemble the spoken word by itself, so a match of the joined pair clears both.
  for (std::size_t o = gap.output_start; o + 1 < gap.output_end; ++o) {
    const GuardWord pair = join_records(al.output[o], al.output[o + 1]);
    for (std::size_t i = gap.input_start; i < gap.input_end; ++i) {
      if (related_words(al.input[i], pair)) {
        explained[o - gap.output_start] = true;
        explained[o + 1 - gap.output_start] = true;
        break;
      }
    }
  }
  return explained;
}

// Why an output word nothing explains is refused, or nothing when it may stay.
std::optional<GuardReason> unexplained_reason(const Alignment& al, std::size_t o, const std::vector<bool>& term_marked,
                                              const std::vector<ByteRange>& paths) {
  const GuardWord& out = al.output[o];
  // The order decides which reason is reported: a number inside a path is an invented number, and
  // a domain term inside one is an invented term.
  if (is_plain_number(out)) return GuardReason::InventedNumber;
  if (term_marked[o]) return GuardReason::InventedTerm;
  // Word starts and path ranges are byte offsets into the same output text, with the range's end
  // excluded.
  const bool in_path = std::any_of(paths.begin(), paths.end(), [&out](const auto& p) {
    return p.first <= out.start && out.start < p.second;
  });
  if (in_path) return GuardReason::InventedPath;
  // A Latin or Cyrillic word that has no loose key gave the comparison nothing to work with, so it
  // isn't called foreign.
  const bool loose_latin_or_cyrillic =
      (out.script == WordScript::Latin || out.script == WordScript::Cyrillic) && !out.loose_key;
  if (out.script != al.dominant && out.script != WordScript::None && al.dominant != WordScript::None &&
      !loose_latin_or_cyrillic) {
    return GuardReason::ForeignWord;
  }
  // An unexplained word in the dominant script may stay; how many of them are tolerated is settled
  // by limits.
  return std::nullopt;
}

}  // namespace

// Checks what the model wrote between the paired words and returns the first reason found, in
// output order. The output must be the text the alignment was built from, or the path ranges won't
// line up with the word offsets.
std::optional<GuardReason> check_gaps(const Alignment& al, std::string_view output,
                                      std::span<const std::string> domain_terms) {
  const std::vector<bool> term_marked = mark_domain_terms(al, domain_terms);
  std::vector<ByteRange> paths;
  for (std::size_t cursor = 0; const auto range = next_path_like(output, cursor);) paths.push_back(*range);

  for (const Gap& gap : gaps(al)) {
    // Nothing was written in such a gap, so nothing can be invented there; lost words are counted
    // by assess.
    if (gap.output_start == gap.output_end) continue;
    const std::vector<bool> explained = explained_words(al, gap);
    for (std::size_t o = gap.output_start; o < gap.output_end; ++o) {
      if (explained[o - gap.output_start]) continue;
      if (const auto reason = unexplained_reason(al, o, term_marked, paths)) return reason;
    }
  }
  return std::nullopt;
}

// Finds Latin words of the speaker that the model wrote in another script. They show up in two
// ways: as pairs matched by key across scripts, and inside gaps where a Latin word vanished while
// a word in another script appeared.
std::vector<Span> transliteration_spans(const Alignment& al) {
  std::vector<Span> spans;
  for (std::size_t i = 0; i < al.input.size(); ++i) {
    const InputMatch& m = al.input_matches[i];
    const GuardWord& in = al.input[i];
    if (!m.matched || in.script != WordScript::Latin || !in.loose_key) continue;
    const GuardWord& out = al.output[m.output];
    if (is_function_word(out.text)) continue;
    const bool other_alphabet = out.script == WordScript::Cyrillic || out.script == WordScript::Arabic ||
                                out.script == WordScript::Hangul || out.script == WordScript::Devanagari;
    // One CJK character can be a whole word, but in the other scripts a single letter is too
    // little to go by.
    if (out.script == WordScript::Cjk || (other_alphabet && text::char_count(out.text) >= 2)) {
      spans.push_back({i, i + 1, m.output, m.output + 1});
    }
  }
  for (const Gap& gap : gaps(al)) {
    if (gap.input_start == gap.input_end || gap.output_start == gap.output_end) continue;
    // True once a Latin word in the gap has no related Latin word in the output. Without such a
    // loss, foreign output here isn't a rewriting of the speaker's Latin.
    bool lost_latin = false;
    for (std::size_t i = gap.input_start; !lost_latin && i < gap.input_end; ++i) {
      const GuardWord& in = al.input[i];
      if (in.script != WordScript::Latin || !in.loose_key) continue;
      bool related = false;
      for (std::size_t o = gap.output_start; !related && o < gap.output_end; ++o) {
        related = al.output[o].script == WordScript::Latin && related_words(in, al.output[o]);
      }
      lost_latin = !related;
    }
    if (!lost_latin) continue;
    for (std::size_t o = gap.output_start; o < gap.output_end; ++o) {
      const GuardWord& out = al.output[o];
      if (out.script == WordScript::Latin || out.script == WordScript::None || is_function_word(out.text)) continue;
      if (out.script == WordScript::Cjk || text::char_count(out.text) >= 2) {
        // The whole gap is put back, as its words have no pairing among themselves. One finding is
        // enough, and the break prevents a second copy.
        spans.push_back(gap);
        break;
      }
    }
  }
  return spans;
}

std::vector<CountedSpan> substitution_spans(const Alignment& al) {
  // Only words of three characters or more in Cyrillic or Latin are weighed, so changes to fillers
  // and function words don't count as substitutions.
  const auto content = [](const GuardWord& w) {
    return text::char_count(w.text) >= 3 && (w.script == WordScript::Cyrillic || w.script == WordScript::Latin) &&
           !is_function_word(w.text) && !is_filler(w.text);
  };
  std::vector<CountedSpan> spans;
  for (const Gap& gap : gaps(al)) {
    std::size_t ins = 0;
    std::size_t outs = 0;
    for (std::size_t i = gap.input_start; i < gap.input_end; ++i) {
      if (!content(al.input[i])) continue;
      bool same = false;
      for (std::size_t o = gap.output_start; !same && o < gap.output_end; ++o) same = same_word(al.input[i], al.output[o]);
      ins += same ? 0 : 1;
    }
    for (std::size_t o = gap.output_start; o < gap.output_end; ++o) {
      if (!content(al.output[o])) continue;
      bool same = false;
      for (std::size_t i = gap.input_start; !same && i < gap.input_end; ++i) same = same_word(al.input[i], al.output[o]);
      outs += same ? 0 : 1;
    }
    // A substitution needs a word gone and a new one in its place. Two lost and one new make one;
    // words only dropped or only added make none.
    const std::size_t count = std::min(ins, outs);
    if (count > 0) spans.push_back({gap, count});
  }
  return spans;
}

// Replaces each output span with the speaker's own stretch of text and fits the first letter's
// case to its new place. Spans must be sorted by output position and must not overlap.
std::string restore_spans(const Alignment& al, std::string_view spoken, std::string_view model,
                          std::span<const Span> spans) {
  std::string text(model);
  const bool turkic = text::has_turkic_letter(model);
  // Goes from back to front, because a replacement changes the length of the text and would shift
  // the offsets of spans after it.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    // Fillers at the edges of the output span are left outside the cut, so they stay in the text.
    // A span made only of fillers is skipped.
    std::size_t first = it->output_start;
    std::size_t last = it->output_end;
    while (first < last && is_filler(al.output[first].text)) ++first;
    while (last > first && is_filler(al.output[last - 1].text)) --last;
    if (first == last || it->input_start == it->input_end) continue;
    const std::size_t out_from = al.output[first].start;
    const std::size_t out_to = al.output[last - 1].end;
    const std::size_t in_from = al.input[it->input_start].start;
    const std::size_t in_to = al.input[it->input_end - 1].end;
    // Cut from the speech as one piece, so punctuation and fillers between the first and last word
    // come back too.
    const std::string_view range = spoken.substr(in_from, in_to - in_from);

    std::string replacement;
    const Utf8Char s = decode_at(text, out_from);
    const Utf8Char r = decode_at(range, 0);
    // The model began with a capital, perhaps at a sentence start, so the speaker's lower-case
    // word gets one too. The Turkic flag affects which capital is used.
    if (char_is_upper(s.cp) && char_is_lower(r.cp)) {
      text::push_uppercase(replacement, r.cp, turkic);
      replacement += range.substr(r.len);
    } else if (char_is_lower(s.cp) && char_is_upper(r.cp)) {
      // Tells a capitalised word from one with capitals inside. "Hello" becomes "hello"
      // mid-sentence, while "API" and "GitHub" stay as they are. The scan stops at the end of the
      // first word.
      bool rest_upper = false;
      for (std::size_t pos = r.len; pos < range.size();) {
        const Utf8Char c = decode_at(range, pos);
        if (!text::is_letter_or_digit(c.cp)) break;
        rest_upper = rest_upper || char_is_upper(c.cp);
        pos += c.len;
      }
      if (rest_upper) {
        replacement = range;
      } else {
        // Lowering one character can give several code points, so the result goes through a small
        // buffer.
        char32_t mapped[3];
        const std::size_t n = text::full_lower(r.cp, mapped);
        for (std::size_t k = 0; k < n; ++k) text::append_utf8(replacement, mapped[k]);
        replacement += range.substr(r.len);
      }
    } else {
      replacement = range;
    }
    text.replace(out_from, out_to - out_from, replacement);
  }
  return text;
}

// Repeats the limits and gap checks on a repaired text. The alignment must be the one made from
// that text, not the first one.
bool recheck(std::string_view text, std::span<const std::string> domain_terms, const Alignment& alignment) {
  return !limits(alignment) && !check_gaps(alignment, text, domain_terms);
}

// Returns the byte range of the next word that looks like a path or a command option, or nullopt
// at the end. The caller keeps the cursor and calls again to go on. In "(see src/a.cpp)," it skips
// "(see" and returns 5 to 14, without the closing punctuation.
std::optional<std::pair<std::size_t, std::size_t>> next_path_like(std::string_view text, std::size_t& cursor) {
  while (cursor < text.size()) {
    while (cursor < text.size()) {
      const Utf8Char c = decode_at(text, cursor);
      if (!text::is_white_space(c.cp)) break;
      cursor += c.len;
    }
    std::size_t start = cursor;
    std::size_t end = cursor;
    while (end < text.size()) {
      const Utf8Char c = decode_at(text, end);
      if (text::is_white_space(c.cp)) break;
      end += c.len;
    }
    // Moved past the whole word before trimming, so each round advances even when the word is
    // rejected.
    cursor = end;
    if (start == end) break;
    while (start < end) {
      const Utf8Char c = decode_at(text, start);
      if (!is_path_trim_char(c.cp)) break;
      start += c.len;
    }
    while (end > start) {
      // Steps back by whole characters, since the curly and angle quotes take more than one byte.
      const std::size_t prev = text::prev_char_start(text, end);
      if (!is_path_trim_char(decode_at(text, prev).cp)) break;
      end = prev;
    }
    const std::string_view word = text.substr(start, end - start);
    // "-v" and "--help" count as options, a lone "-" doesn't.
    bool option = false;
    if (word.size() >= 2 && word[0] == '-') {
      const Utf8Char second = decode_at(word, 1);
      option = second.cp == '-' || text::is_letter_or_digit(second.cp);
    }
    // Any slash is enough, so "and/or" is treated as a path as well.
    if (word.find('/') == std::string_view::npos && !option) continue;
    // A word of bare signs such as "/" or "--" names nothing and is passed over.
    bool has_letter = false;
    for (std::size_t pos = 0; !has_letter && pos < word.size();) {
      const Utf8Char c = decode_at(word, pos);
      has_letter = text::is_letter_or_digit(c.cp);
      pos += c.len;
    }
    if (has_letter) return std::pair{start, end};
  }
  return std::nullopt;
}

}  // namespace vorbellix::pipeline::guard
