/*
 * Turns a raw transcript, whole or split into language runs, into finished text by way of the
 * dictionary, term and rule passes. Runs of one base language are joined and shaped as one text.
 * Otherwise each run is shaped alone between placeholder words, and the results are stitched into
 * one string while the byte offset at which each run starts is recorded. Those offsets let the
 * capitals follow each run's own language. List handling comes last, over the whole stitched text
 * in the dominant language, since a list may span several runs.
 */
#include "dictionary/shaping.hpp"

#include <algorithm>

#include "dictionary/formatting/lists.hpp"
#include "dictionary/internal/formatting/sentences.hpp"
#include "dictionary/internal/formatting/structure.hpp"
#include "dictionary/internal/rules.hpp"
#include "dictionary/replacements.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/sentence_ends.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "text/words.hpp"

namespace vorbellix::dictionary {

namespace {

bool ends_run(char32_t c) { return text::is_sentence_end(c, text::SentenceEnd::run); }

// Accepts the Latin, Arabic, ideographic and fullwidth commas, so a comma left at a seam is
// recognised whichever script the previous run used.
bool is_seam_comma(char32_t c) { return c == U',' || c == 0x060C || c == 0x3001 || c == 0xFF0C; }

bool is_wordish(char32_t c) { return c == U'_' || text::is_alphabetic(c) || text::is_numeric(c); }

// One letter, digit or underscore is enough; a run shaped down to "..." has no words and is
// stitched as punctuation.
bool has_words(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Utf8Char c = text::decode_at(text, pos);
    if (is_wordish(c.cp)) return true;
    pos += c.len;
  }
  return false;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Only U+0020 is removed, so a line break that a pass put at the edge of a run survives.
std::string_view trim_spaces(std::string_view text) {
  const std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(' ') - start + 1);
}

void drop_trailing_spaces(std::string& out) {
  while (!out.empty() && out.back() == ' ') out.pop_back();
}

// The previous run's closing punctuation: the longest suffix, after trailing white space, of
// characters that are neither word characters nor white space.
std::string_view closing_punctuation(std::string_view text) {
  const std::string_view trimmed = text::trim_end(text);
  std::size_t start = trimmed.size();
  // Steps back by whole characters, so "well, what?! " gives "?!" and a text ending in a word
  // gives an empty view. The result borrows from the argument.
  while (start > 0) {
    const std::size_t prev = text::prev_char_start(trimmed, start);
    const char32_t c = text::decode_at(trimmed, prev).cp;
    if (is_wordish(c) || text::is_white_space(c)) break;
    start = prev;
  }
  return trimmed.substr(start);
}

// True when the sentence may go on into the next run. A run that already closes its sentence gets
// no placeholder after it, so the passes see it as finished.
bool needs_following_marker(std::string_view text) {
  const std::string_view trimmed = text::trim_end(text);
  if (trimmed.empty()) return true;
  const char32_t last = text::last_char(trimmed).cp;
  return !ends_run(last) && last != U'\n';
}

// Empty input gives false: a piece must hold at least one character, and nothing but sentence
// ends, to count as a repeated stop.
bool only_sentence_ends(std::string_view piece) {
  for (std::size_t pos = 0; pos < piece.size();) {
    const text::Utf8Char c = text::decode_at(piece, pos);
    if (!ends_run(c.cp)) return false;
    pos += c.len;
  }
  return !piece.empty();
}

// `join_text_pieces` of `out` and `piece`, built in place so that stitching many runs stays linear.
// Returns the number of bytes trimmed from the start of `out`.
std::size_t append_joined(std::string& out, std::string_view piece) {
  // The start is trimmed before the end, and the erased byte count is returned because it moves
  // every offset already taken into `out`. `piece` must not point into `out`, which changes before
  // the piece is read.
  const std::size_t leading = out.size() - text::trim_start(out).size();
  out.erase(0, leading);
  out.resize(text::trim_end(out).size());
  const std::string_view rest = text::trim(piece);
  // A space goes in only between two non-empty sides, and only if neither character at the seam
  // belongs to a script written without spaces.
  if (!out.empty() && !rest.empty() && !text::is_no_space_script(text::last_char(out).cp) &&
      !text::is_no_space_script(text::decode_at(rest, 0).cp)) {
    out.push_back(' ');
  }
  out.append(rest);
  return leading;
}

// Marks where a run's text begins: `offset` is in bytes of the stitched string before capitals are
// applied, `run` an index into the run list.
struct Boundary {
  std::size_t offset;
  std::size_t run;
};

// The two parts stay separate because stitching attaches `leading` directly to the previous text
// but joins `rest` as words.
struct ShapedRun {
  std::string leading;  // punctuation the passes put before the run's words
  std::string rest;
  bool fallback = false;
};

// Shapes run `i` between placeholders for its neighbours and takes the placeholders off again.
ShapedRun shape_between_markers(const std::vector<TextRun>& runs, std::size_t i, const RulePasses& passes) {
  const TextRun& run = runs[i];
  const bool prefix = i > 0;
  const bool following = i + 1 < runs.size() && needs_following_marker(run.text);
  std::string composed;
  if (prefix) {
    // The previous run's closing punctuation follows the marker, so the passes can merge or
    // replace it. After a run ending in a comma, "hello world" is sent as "zqxedgeqz, hello world
    // zqxedgeqz" if another run follows.
    composed.append(kSeamMarker);
    composed.append(closing_punctuation(runs[i - 1].text));
    composed.push_back(' ');
  }
  composed.append(text::trim(run.text));
  if (following) {
    composed.push_back(' ');
    composed.append(kSeamMarker);
  }
  const std::string shaped = passes.rules_without_lists(composed, run.language);
  std::string_view stripped = shaped;
  // Each expected marker must still stand at its own end of the result, unchanged byte for byte;
  // the suffix is looked for only once the prefix has been found and removed.
  bool intact = true;
  if (prefix) {
    intact = starts_with(stripped, kSeamMarker);
    if (intact) stripped.remove_prefix(kSeamMarker.size());
  }
  if (intact && following) {
    intact = ends_with(stripped, kSeamMarker);
    if (intact) stripped.remove_suffix(kSeamMarker.size());
  }
  // A marker left inside the text means a pass moved or doubled it, so the marked result is
  // discarded. The run is shaped again without neighbours, and no leading punctuation is reported.
  if (!intact || stripped.find(kSeamMarker) != std::string_view::npos) {
    return ShapedRun{"", passes.rules_without_lists(run.text, run.language), true};
  }
  ShapedRun result;
  if (prefix) {
    std::size_t end = 0;
    // Stops at a space or a word character but not at a line break, so ",\nfoo" splits into ",\n"
    // and "foo" and the break lands ahead of the run's words.
    while (end < stripped.size()) {
      const text::Utf8Char c = text::decode_at(stripped, end);
      if (c.cp == U' ' || is_wordish(c.cp)) break;
      end += c.len;
    }
    result.leading = std::string(stripped.substr(0, end));
    result.rest = std::string(trim_spaces(stripped.substr(end)));
  } else {
    result.rest = std::string(trim_spaces(stripped));
  }
  return result;
}

// The capitals at sentence starts of the stitched text, each character cased by the language of
// the run it came from.
std::string capitalize_by_runs(std::string_view text, const std::vector<Boundary>& boundaries,
                               const std::vector<TextRun>& runs, const RulePasses& passes) {
  // Offsets are compared with positions in `text`, not in `out`, because upper-casing can change
  // the byte length. Boundaries must be in ascending order; where several share an offset, the
  // last one decides the language.
  std::string out;
  out.reserve(text.size() + 8);
  bool sentence_start = true;
  bool after_stop = false;
  std::size_t b = 0;
  std::optional<std::size_t> run;
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Utf8Char c = text::decode_at(text, pos);
    while (b < boundaries.size() && boundaries[b].offset <= pos) run = boundaries[b++].run;
    if (after_stop && text::is_white_space(c.cp)) {
      // The abbreviation check looks at `out` before this white space is added, while it still
      // ends with the stop. A start that is already pending is kept whatever the check says.
      if (sentence_start || !passes.ends_with_abbreviation(out)) sentence_start = true;
      out.append(text.substr(pos, c.len));
    } else if (sentence_start) {
      // Characters that are not letters leave the start pending, so "(hello" becomes "(Hello".
      if (text::is_letter(c.cp)) {
        const bool turkic = run && text::is_turkic(std::string_view(runs[*run].language), text);
        text::push_uppercase(out, c.cp, turkic);
        sentence_start = false;
      } else {
        out.append(text.substr(pos, c.len));
      }
    } else {
      out.append(text.substr(pos, c.len));
    }
    // Some marks open a sentence immediately; others do so only if the very next character is
    // white space, which `after_stop` remembers for one step.
    if (text::is_sentence_end(c.cp, text::SentenceEnd::capitalise_at_once)) {
      sentence_start = true;
      after_stop = false;
    } else {
      after_stop = text::is_sentence_end(c.cp, text::SentenceEnd::capitalise_after_space);
    }
    pos += c.len;
  }
  return out;
}

std::string stitch(const std::vector<TextRun>& runs, const RulePasses& passes) {
  std::string out;
  std::vector<Boundary> boundaries;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const ShapedRun shaped = shape_between_markers(runs, i, passes);
    std::string_view added = shaped.leading;
    // `out` already holds the previous run's closing punctuation. If the passes kept it, that part
    // is cut from `leading` so it isn't written twice. If they replaced a comma, say with ".", the
    // comma is taken off `out` first, so "yes," becomes "yes." and not "yes,.".
    if (i > 0) {
      const std::string_view tail = closing_punctuation(runs[i - 1].text);
      if (starts_with(shaped.leading, tail)) {
        added.remove_prefix(tail.size());
      } else if (!tail.empty() && is_seam_comma(text::decode_at(tail, 0).cp)) {
        while (!out.empty() && is_seam_comma(text::last_char(out).cp)) out.resize(text::prev_char_start(out, out.size()));
      }
    }
    // Without words, `rest` is only punctuation and joins the loop below; with words, its slot
    // stays empty and it is appended further down.
    const bool rest_has_words = has_words(shaped.rest);
    const std::string_view pieces[2] = {added, rest_has_words ? std::string_view{} : text::trim(shaped.rest)};
    for (std::string_view piece : pieces) {
      if (piece.empty()) continue;
      const std::string_view so_far = text::trim_end(out);
      // A run that is only a stop adds nothing after text that already ends its sentence, so "Hi."
      // followed by "." stays "Hi.".
      if (!rest_has_words && !so_far.empty() && ends_run(text::last_char(so_far).cp) && only_sentence_ends(piece)) {
        continue;
      }
      drop_trailing_spaces(out);
      out.append(piece);
    }
    if (!rest_has_words) {
      boundaries.push_back({out.size(), i});
    } else if (!out.empty() && out.back() != '\n') {
      // Joining trims the output's start as well; earlier boundaries move with it.
      const std::size_t shift = append_joined(out, shaped.rest);
      if (shift > 0) {
        // Clamped at zero, as an offset inside the trimmed part would otherwise wrap around.
        for (Boundary& boundary : boundaries) boundary.offset -= std::min(boundary.offset, shift);
      }
      // Measured back from the end, so a joining space is left out: "Hi," plus "you" gives 7
      // bytes, and the run starts at 7 - 3 = 4.
      boundaries.push_back({out.size() - text::trim(shaped.rest).size(), i});
    } else {
      // Nothing is joined at the very start or after a line break; append_joined would trim the
      // end of `out` and could take the break with it.
      boundaries.push_back({out.size(), i});
      out.append(text::trim_start(shaped.rest));
    }
  }
  return capitalize_by_runs(out, boundaries, runs, passes);
}

}  // namespace

const RulePasses& default_rule_passes() {
  // Built once, on first use, and alive until the program ends. The lambdas match the fields of
  // RulePasses by position, and several share a signature, so swapping two of them would still
  // compile.
  static const RulePasses passes{
      [](std::string_view text, bool smart, RulePasses::Language language) {
        return apply_rules(text, smart, language);
      },
      [](std::string_view text, RulePasses::Language language) { return apply_rules_without_lists(text, language); },
      [](std::string_view text) { return formatting::collapse_spaces(text); },
      [](std::string_view text) { return formatting::apply_list_markers(text); },
      [](std::string_view text, RulePasses::Language language) {
        return formatting::capitalize_sentences(text, language);
      },
      [](std::string_view text) { return formatting::ends_with_abbreviation(text); },
      [](std::string_view text, RulePasses::Language language) {
        return formatting::join_spoken_lists(text, language);
      },
  };
  return passes;
}

// Tags are compared whole, so "en" and "en-US" count as a switch here although shape_runs treats
// them as one language. No runs gives false, without touching `front`.
bool runs_switch_language(std::span<const TextRun> runs) {
  return std::any_of(runs.begin(), runs.end(),
                     [&](const TextRun& run) { return run.language != runs.front().language; });
}

std::vector<TextRun> build_run_list(std::optional<std::string_view> readahead_text,
                                    std::optional<std::string_view> readahead_language,
                                    std::optional<std::string_view> language, std::span<const TextRun> runs) {
  std::vector<TextRun> list;
  list.reserve(runs.size() + 1);
  if (readahead_text && !text::is_blank(*readahead_text)) {
    std::string tag;
    if (readahead_language)
      tag = *readahead_language;
    else if (language)
      tag = *language;
    else if (!runs.empty())
      tag = runs.front().language;
    list.push_back({std::move(tag), std::string(*readahead_text)});
  }
  list.insert(list.end(), runs.begin(), runs.end());
  return list;
}

std::optional<std::string> dominant_language(std::span<const TextRun> runs) {
  // The keys borrow the runs' tags, hence the copy on return. Totals add up across separate runs:
  // en 3, ru 5, en 4 gives en 7 and ru 5, so en wins.
  std::vector<std::pair<std::string_view, std::size_t>> totals;
  for (const TextRun& run : runs) {
    const auto it = std::find_if(totals.begin(), totals.end(), [&](const auto& t) { return t.first == run.language; });
    if (it == totals.end())
      totals.emplace_back(run.language, text::count_words(run.text));
    else
      it->second += text::count_words(run.text);
  }
  if (totals.empty()) return std::nullopt;
  // First-seen order is the order of the runs' first appearance, so the earliest wins a tie.
  const auto best =
      std::max_element(totals.begin(), totals.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return std::string(best->first);
}

Shaped shape_text(std::string_view text, const Dictionary& dictionary, bool smart_formatting,
                  std::optional<std::string_view> language, const RulePasses& passes) {
  PassResult replaced = apply_dictionary(text, dictionary);
  PassResult termed = apply_terms(replaced.text, dictionary);
  return Shaped{passes.rules(termed.text, smart_formatting, language), replaced.changes + termed.changes};
}

Shaped shape_runs(std::vector<TextRun> runs, const Dictionary& dictionary, bool smart_formatting,
                  const RulePasses& passes) {
  Shaped result;
  for (TextRun& run : runs) {
    PassResult replaced = apply_dictionary(run.text, dictionary);
    PassResult termed = apply_terms(replaced.text, dictionary);
    result.dictionary_changes += replaced.changes + termed.changes;
    run.text = std::move(termed.text);
  }
  // Blank runs go only after the replacements, which can empty a run; changes counted in a dropped
  // run still stand.
  std::erase_if(runs, [](const TextRun& run) { return text::is_blank(run.text); });

  // Also true for an empty list, so past the branch below there are at least two runs.
  const bool one_language = std::all_of(runs.begin(), runs.end(), [&](const TextRun& run) {
    return text::base_language(run.language) == text::base_language(runs.front().language);
  });
  if (one_language || !smart_formatting) {
    std::string joined;
    for (const TextRun& run : runs) append_joined(joined, run.text);
    // The joined text is shaped under the first run's tag, not the dominant one.
    const std::optional<std::string_view> first =
        runs.empty() ? std::nullopt : std::optional<std::string_view>(runs.front().language);
    result.text = passes.rules(joined, smart_formatting, first);
    return result;
  }

  const std::optional<std::string> dominant = dominant_language(runs);
  // The view borrows from `dominant`, which has to outlive the passes below.
  const std::optional<std::string_view> tag = dominant ? std::optional<std::string_view>(*dominant) : std::nullopt;
  // Follows the same order as apply_rules: stitching has already set the capitals once, then come
  // list markers, capitals again and the joining of spoken lists.
  std::string text = passes.collapse_spaces(stitch(runs, passes));
  text = passes.list_markers(text);
  text = passes.capitalize_sentences(text, tag);
  result.text = passes.join_spoken_lists(text, tag);
  return result;
}

}  // namespace vorbellix::dictionary
