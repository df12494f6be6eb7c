/*
 * Pairs the words a speaker said with the words a model returned and measures how far the two
 * texts differ. align cuts both into tokens, drops fillers from the spoken side and finds a
 * longest common subsequence. assess turns the pairs into counts and verdicts, while gaps lists
 * the stretches between pairs for closer checks. The word comparisons come in rising tolerance:
 * the strict one builds the pairs, and same_word and related_words judge words inside the gaps.
 * Word records keep byte offsets into their texts, so an alignment is only meaningful beside the
 * two texts it was made from.
 */
#include "pipeline/internal/guard/align.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "dictionary/learn/keys.hpp"
#include "text/utf8.hpp"

namespace vorbellix::pipeline::guard {

namespace {

constexpr std::array<std::string_view, 28> kFillers{
    "um", "umm", "uh", "uhh", "uhm", "erm", "hmm", "like", "you", "know", "э", "ээ", "эээ", "эм",
    "ну", "вот", "типа", "как", "бы", "короче", "значит", "äh", "ähm", "euh", "eh", "ehm", "şey", "يعني",
};

constexpr std::array<std::string_view, 38> kFunctionWords{
    "в",  "во", "и",  "а",  "но", "что", "на",  "с",  "со",  "к",  "по", "у",  "о",
    "об", "за", "из", "от", "для", "до", "же",  "ли", "то",  "это", "the", "a", "an",
    "to", "of", "and", "or", "in", "on", "at",  "for", "is",  "are", "it",  "that",
};

// Across scripts two words pair when their keys agree, so a word written in another alphabet still
// counts as kept. Within one script only equal text pairs, and looser likeness is left to
// same_word and related_words.
bool words_match(const GuardWord& a, const GuardWord& b) {
  if (a.text == b.text) return true;
  const bool scripts_apart = !(a.script == WordScript::None && b.script == WordScript::None) && a.script != b.script;
  return scripts_apart && a.key && b.key && *a.key == *b.key;
}

// The text of the model with every list line's marker blanked, offsets unchanged.
std::string blank_markers(std::string_view model) {
  // Blanking rather than removing keeps each token's start and end valid in the model's own text,
  // where restore_spans later cuts.
  std::string out;
  out.reserve(model.size());
  std::size_t start = 0;
  // The bound includes size() so that a text ending in a line feed still yields its last, empty
  // line; the break ends the loop.
  while (start <= model.size()) {
    const std::size_t nl = model.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? model.size() : nl;
    out += blank_list_marker(model.substr(start, end - start));
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

bool has_list_line(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (strip_list_marker(text.substr(start, end - start))) return true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

// Counts words per script and ignores those without one. A tie for first place gives None: four
// Latin and three Cyrillic words give Latin, three and three give None, which switches off the
// checks that need a dominant script.
WordScript dominant_script(const std::vector<GuardToken>& tokens) {
  struct Count {
    WordScript script;
    std::size_t n;
  };
  std::vector<Count> counts;  // in order of first appearance
  for (const GuardToken& t : tokens) {
    const WordScript s = script_of(t.text);
    if (s == WordScript::None) continue;
    auto it = std::find_if(counts.begin(), counts.end(), [s](const Count& c) { return c.script == s; });
    if (it == counts.end()) {
      counts.push_back({s, 1});
    } else {
      ++it->n;
    }
  }
  if (counts.empty()) return WordScript::None;
  std::stable_sort(counts.begin(), counts.end(), [](const Count& x, const Count& y) { return x.n > y.n; });
  if (counts.size() == 1 || counts[0].n != counts[1].n) return counts[0].script;
  return WordScript::None;
}

// Finds a translation of only one part of a mixed-script dictation. It takes each run of one
// script in the input, checks that most of it went unmatched, and looks at whether new words in
// another of the speaker's scripts stand in its place.
bool translated_part(const Alignment& al) {
  std::vector<WordScript> scripts;
  for (const GuardWord& w : al.input) {
    if (w.script != WordScript::None) scripts.push_back(w.script);
  }
  bool mixed = false;
  for (std::size_t k = 1; k < scripts.size(); ++k) mixed = mixed || scripts[k] != scripts[k - 1];
  // With a single script there is no other spoken script the part could have been turned into.
  if (!mixed) return false;
  const auto in_s = [&scripts](WordScript s) { return std::find(scripts.begin(), scripts.end(), s) != scripts.end(); };

  const std::size_t n = al.input.size();
  std::size_t i = 0;
  while (i < n) {
    if (al.input[i].script == WordScript::None) {
      ++i;
      continue;
    }
    const WordScript c = al.input[i].script;
    const std::size_t run_start = i;
    std::size_t j = 0;
    std::size_t m = 0;
    // Words without a script, such as numbers, neither end the run nor count in it.
    while (i < n && (al.input[i].script == c || al.input[i].script == WordScript::None)) {
      if (al.input[i].script == c) {
        ++j;
        if (al.input_matches[i].matched) ++m;
      }
      ++i;
    }
    // The run needs two words or more with under a third of them matched: one match in four
    // qualifies (3 < 4), one in three doesn't (3 < 3).
    if (j >= 2 && 3 * m < j) {
      // The window lies between the last output word paired before the run and the first one
      // paired after it, which is where the run's own words should be.
      std::size_t lo = 0;
      for (std::size_t k = 0; k < run_start; ++k) {
        if (al.input_matches[k].matched) lo = std::max(lo, al.input_matches[k].output + 1);
      }
      std::size_t hi = al.output.size();
      for (std::size_t k = i; k < n; ++k) {
        if (al.input_matches[k].matched) hi = std::min(hi, al.input_matches[k].output);
      }
      if (lo < hi) {
        std::size_t y = 0;
        for (std::size_t o = lo; o < hi; ++o) {
          const WordScript s = al.output[o].script;
          if (!al.output_matched[o] && s != c && s != WordScript::None && in_s(s)) ++y;
        }
        // New words must come to at least a third of the run: a run of four needs two, because one
        // gives 3 < 4.
        if (3 * y >= j) return true;
      }
    }
  }
  return false;
}

}  // namespace

bool is_filler(std::string_view word) { return std::find(kFillers.begin(), kFillers.end(), word) != kFillers.end(); }

bool is_function_word(std::string_view word) {
  return std::find(kFunctionWords.begin(), kFunctionWords.end(), word) != kFunctionWords.end();
}

// Returns nullopt when both sides have the same tokens, which callers take as nothing to check.
// That test comes before fillers are dropped, so a model that only removed fillers still gets an
// alignment.
std::optional<Alignment> align(std::string_view spoken, std::string_view model) {
  std::vector<GuardToken> in_tokens;
  std::vector<GuardToken> out_tokens;
  // Once the model has made a list, list words are dropped from both sides, so that turning spoken
  // numbering into markers doesn't count as a loss.
  if (has_list_line(model)) {
    in_tokens = drop_list_words(tokenize(spoken));
    out_tokens = drop_list_words(tokenize(blank_markers(model)));
  } else {
    in_tokens = tokenize(spoken);
    out_tokens = tokenize(model);
  }
  if (in_tokens.size() == out_tokens.size() &&
      std::equal(in_tokens.begin(), in_tokens.end(), out_tokens.begin(),
                 [](const GuardToken& a, const GuardToken& b) { return a.text == b.text; })) {
    return std::nullopt;
  }

  Alignment al;
  al.dominant = dominant_script(in_tokens);
  for (const GuardToken& t : in_tokens) {
    // Only the input loses its fillers. A dropped "um" is then no loss, while a filler in the
    // output stays in the records and restore_spans can step around it.
    if (!is_filler(t.text)) al.input.push_back(word_record(t));
  }
  for (const GuardToken& t : out_tokens) al.output.push_back(word_record(t));

  const std::size_t rows = al.input.size();
  const std::size_t cols = al.output.size();
  al.input_matches.assign(rows, {});
  al.output_matched.assign(cols, false);

  // The only large allocation: (I + 1) x (O + 1) counters, freed once the pairs are known.
  std::vector<std::uint32_t> table((rows + 1) * (cols + 1), 0);
  // Cell (i, j) is the most words that can be paired, in order, among the first i input and first
  // j output words. Row and column 0 stay zero and stand for an empty side.
  const auto at = [cols, &table](std::size_t i, std::size_t j) -> std::uint32_t& { return table[i * (cols + 1) + j]; };
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) {
      at(i + 1, j + 1) = words_match(al.input[i], al.output[j]) ? at(i, j) + 1 : std::max(at(i, j + 1), at(i + 1, j));
    }
  }
  // Walks back from the full lengths to recover the pairs. For "open the file" against "open file"
  // it pairs "file" with "file", skips "the", then pairs "open" with "open". Both indexes fall
  // with each pair, so pairs never cross.
  std::size_t i = rows;
  std::size_t j = cols;
  while (i > 0 && j > 0) {
    if (words_match(al.input[i - 1], al.output[j - 1]) && at(i, j) == at(i - 1, j - 1) + 1) {
      al.input_matches[i - 1] = {true, j - 1};
      al.output_matched[j - 1] = true;
      --i;
      --j;
    } else if (at(i - 1, j) < at(i, j - 1)) {
      --j;
    } else {
      // A tie gives up the input word first, which fixes which of several equally long pairings is
      // chosen.
      --i;
    }
  }
  return al;
}

GuardVerdict assess(const Alignment& al) {
  GuardVerdict v;
  const std::size_t n = al.input.size();
  // Pairs are one to one, so the matched output words are also the number of input words kept.
  const std::size_t k = static_cast<std::size_t>(std::count(al.output_matched.begin(), al.output_matched.end(), true));
  v.lost = n - k;
  std::size_t unmatched = 0;
  std::size_t excusable = 0;
  std::size_t a = 0;
  std::size_t b = 0;
  for (std::size_t o = 0; o < al.output.size(); ++o) {
    const GuardWord& w = al.output[o];
    if (al.output_matched[o]) {
      ++a;
      continue;
    }
    ++unmatched;
    // One tally takes matched words and new ones in the dominant script, the other new words in a
    // different script. The text counts as translated when the second is larger.
    if (w.script == al.dominant) {
      ++a;
      if (al.dominant != WordScript::None && is_function_word(w.text)) ++excusable;
    } else if (w.script != WordScript::None) {
      ++b;
    }
  }
  // A few added function words are forgiven, as repaired grammar needs them: at most two, or a
  // tenth of the input if that is more, so four for 40 words. Without a dominant script none are.
  const std::size_t excused = al.dominant == WordScript::None ? 0 : std::min(std::max<std::size_t>(2, n / 10), excusable);
  v.added = unmatched - excused;
  // Short texts get a floor of five: 12 words allow 5 changes, 30 allow 10.
  v.limit = std::max<std::size_t>(5, n / 3);
  v.translated = al.dominant != WordScript::None && a < b;
  v.translated_part = translated_part(al);
  return v;
}

// Ranges are half open and one side may be empty. With "open the file" against "open file", the
// gap is input 1 to 2 and output 1 to 1, a pure loss. Neighbouring pairs with nothing between them
// give no gap.
std::vector<Gap> gaps(const Alignment& al) {
  std::vector<Gap> out;
  std::size_t in_end = 0;
  std::size_t out_end = 0;
  for (std::size_t i = 0; i < al.input.size(); ++i) {
    if (!al.input_matches[i].matched) continue;
    const std::size_t b = al.input_matches[i].output;
    if (i > in_end || b > out_end) out.push_back({in_end, i, out_end, b});
    in_end = i + 1;
    out_end = b + 1;
  }
  if (in_end < al.input.size() || out_end < al.output.size()) {
    out.push_back({in_end, al.input.size(), out_end, al.output.size()});
  }
  return out;
}

// Measured in characters rather than bytes, so a Cyrillic letter costs one edit and not two.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  return dictionary::learn::edit_distance(text::to_u32(a), text::to_u32(b));
}

std::size_t common_prefix_len(std::string_view a, std::string_view b) {
  const std::u32string x = text::to_u32(a);
  const std::u32string y = text::to_u32(b);
  const auto [ix, iy] = std::mismatch(x.begin(), x.end(), y.begin(), y.end());
  return static_cast<std::size_t>(ix - x.begin());
}

bool same_word(const GuardWord& a, const GuardWord& b) {
  if (a.text == b.text) return true;
  const bool scripts_apart = !(a.script == WordScript::None && b.script == WordScript::None) && a.script != b.script;
  if (scripts_apart && a.key && b.key && *a.key == *b.key) return true;
  if (a.loose_key && b.loose_key) {
    if (*a.loose_key == *b.loose_key) return true;
    const std::size_t m = std::min(text::char_count(*a.loose_key), text::char_count(*b.loose_key));
    // One edit is allowed per four characters of the shorter key: 7 characters allow one, 8 allow
    // two. Keys of three or fewer must be equal.
    if (m > 3 && m >= 4 * edit_distance(*a.loose_key, *b.loose_key)) return true;
  }
  if (a.script == WordScript::None || a.script != b.script) return false;

  const bool a_shorter = a.text.size() <= b.text.size();
  const std::string& shorter = a_shorter ? a.text : b.text;
  const std::string& longer = a_shorter ? b.text : a.text;
  const std::size_t p = common_prefix_len(shorter, longer);
  const std::size_t c = text::char_count(shorter);
  // A shared beginning of at least four characters and 60% of the shorter word lets endings vary:
  // 6 characters need 4 shared, 7 need 5.
  if (p >= 4 && 5 * p >= 3 * c) return true;
  if (c > 3) {
    // Accepts an added prefix, as in "work" and "network". The shorter word must have over three
    // characters, or chance endings would match.
    if (longer.ends_with(shorter)) return true;
    if (c != 4) return false;
  }
  // Reached by words of up to four characters, whose partner may be at most two longer: "cat" and
  // "cats" share 3, and 2 * 3 >= 3.
  return p >= 2 && text::char_count(longer) <= c + 2 && 2 * p >= c;
}

// Wider than same_word, as it only has to show that an output word could stem from a spoken one.
// It adds whole-word prefixes, as "app" in "application", looser key distances and shared key
// beginnings across scripts.
bool related_words(const GuardWord& a, const GuardWord& b) {
  if (same_word(a, b)) return true;
  if (a.script != WordScript::None && a.script == b.script) {
    const std::size_t m = std::min(text::char_count(a.text), text::char_count(b.text));
    if (m > 2 && common_prefix_len(a.text, b.text) == m) return true;
  }
  if (!a.loose_key || !b.loose_key) return false;
  const std::size_t m = std::min(text::char_count(*a.loose_key), text::char_count(*b.loose_key));
  // One edit per three characters here, so a key of 6 may differ by two.
  if (m > 2 && edit_distance(*a.loose_key, *b.loose_key) <= m / 3) return true;
  const bool differ = a.script != b.script;  // one has a script the other lacks, or two different ones
  return differ && common_prefix_len(*a.loose_key, *b.loose_key) > 2;
}

}  // namespace vorbellix::pipeline::guard
