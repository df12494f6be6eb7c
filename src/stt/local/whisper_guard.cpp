/*
 * Finds repetition loops in decoded text and picks or repairs a decode accordingly. Text is first
 * split into units, words or single characters, with equal units sharing a number, so that the
 * searches for repeats compare integers only. Those searches feed three decisions: whether to
 * decode again, which of several decodes to keep, and what to cut from the one that is kept. Each
 * unit also remembers its byte offset, which lets the cut work on the original text with its case
 * and punctuation intact. No state is kept between calls.
 */
#include "stt/internal/local/whisper_guard.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::stt::local::whisper {

namespace {

// The longest repeated block searched for, in units; it bounds the cost of find_repeated_run on
// long texts.
constexpr std::size_t kMaxPeriod = 80;
// One round removes one run, so this bounds the number of loops cut from a text.
constexpr std::size_t kMaxCuts = 8;

// Hiragana and Katakana, CJK Extension A, CJK Unified Ideographs, CJK Compatibility Ideographs, Thai.
constexpr std::pair<char32_t, char32_t> kOwnUnitRanges[] = {
    {0x3040, 0x30FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xF900, 0xFAFF}, {0x0E00, 0x0E7F}};

// These scripts are written without spaces between words; unless each character is a unit, a whole
// sentence becomes one word and repeats inside it stay hidden.
bool is_own_unit(char32_t c) {
  return std::any_of(std::begin(kOwnUnitRanges), std::end(kOwnUnitRanges),
                     [c](const auto& r) { return c >= r.first && c <= r.second; });
}

std::vector<int> ids_of(const Units& u) {
  std::vector<int> ids;
  ids.reserve(u.units.size());
  for (const Unit& unit : u.units) ids.push_back(unit.id);
  return ids;
}

bool same_block(std::span<const int> ids, std::size_t a, std::size_t b, std::size_t k) {
  return std::equal(ids.begin() + static_cast<std::ptrdiff_t>(a), ids.begin() + static_cast<std::ptrdiff_t>(a + k),
                    ids.begin() + static_cast<std::ptrdiff_t>(b));
}

std::size_t ngram_size(bool cjk) { return cjk ? 8 : 4; }

// The run test of the loop phrase and the cut: a long enough run that is either wide or repeated.
bool is_strong_run(const RepeatedRun& run) { return run.span() >= 10 && (run.period >= 20 || run.copies >= 3); }

}  // namespace

// Words are lower-cased and stripped of all but letters and digits, so "Hello, hello" gives two
// units with id 0 at offsets 0 and 7. A word of punctuation alone gives no unit. Ids are numbered
// per call and cannot be compared between two texts.
Units split_units(std::string_view text) {
  Units out;
  std::map<std::string, int, std::less<>> interned;
  std::size_t cjk = 0;
  std::optional<std::size_t> word_start;
  std::string word;
  auto add = [&](std::string unit_text, std::size_t offset) {
    // The size is read before the insertion, so new units are numbered 0, 1, 2 in order of first
    // appearance.
    auto [it, fresh] = interned.try_emplace(unit_text, static_cast<int>(interned.size()));
    out.units.push_back(Unit{std::move(unit_text), offset, it->second});
  };
  auto end_word = [&] {
    if (word_start && !word.empty()) add(std::move(word), *word_start);
    word.clear();
    word_start.reset();
  };
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      // A broken byte is neither white space nor a letter: it stays inside the word, unwritten.
      if (!word_start) word_start = static_cast<std::size_t>(at);
      continue;
    }
    const auto ch = static_cast<char32_t>(c);
    if (text::is_white_space(ch)) {
      end_word();
    } else if (is_own_unit(ch)) {
      end_word();
      std::string unit;
      text::append_utf8(unit, ch);
      add(std::move(unit), static_cast<std::size_t>(at));
      ++cjk;
    } else {
      // The offset is set by the first character even if it is punctuation, so a cut starting here
      // takes an opening quote along with its word.
      if (!word_start) word_start = static_cast<std::size_t>(at);
      if (text::is_letter_or_digit(ch)) text::append_utf8(word, text::simple_lower(ch));
    }
  }
  end_word();
  // True only for more than half: 3 of 5 units pass (5 < 6), 2 of 4 do not, and an empty text does
  // not.
  out.mostly_cjk = out.units.size() < 2 * cjk;
  return out;
}

// Tries each block length k at each start s and keeps the run with the largest span; on a tie the
// shorter block, then the earlier start, wins. For ids 1 2 1 2 1 it finds start 0, period 2, two
// copies and one further unit that begins a third.
std::optional<RepeatedRun> find_repeated_run(std::span<const int> ids) {
  const std::size_t n = ids.size();
  std::optional<RepeatedRun> best;
  if (n < 2) return best;
  const std::size_t max_k = std::min(n / 2, kMaxPeriod);
  for (std::size_t k = 1; k <= max_k; ++k) {
    for (std::size_t s = 0; s + 2 * k <= n; ++s) {
      // The same block one period earlier means this start lies inside a run already measured from
      // there, in full.
      if (s >= k && same_block(ids, s - k, s, k)) continue;
      std::size_t r = 1;
      while (s + (r + 1) * k <= n && same_block(ids, s, s + r * k, k)) ++r;
      if (r < 2) continue;
      std::size_t q = 0;
      const std::size_t tail = s + r * k;
      while (q < k && tail + q < n && ids[tail + q] == ids[s + q]) ++q;
      const RepeatedRun run{s, k, r, q};
      if (!best || run.span() > best->span()) best = run;
    }
  }
  return best;
}

// Ids 1 2 1 2 1 with n = 2 give 4 grams, 2 of them distinct, hence 2 repeats. The length guard
// keeps the unsigned subtraction for the total from wrapping.
NgramStats ngram_stats(std::span<const int> ids, std::size_t n) {
  NgramStats stats;
  if (n == 0 || ids.size() < n) return stats;
  std::map<std::vector<int>, std::size_t> counts;
  stats.total = ids.size() - n + 1;
  for (std::size_t i = 0; i < stats.total; ++i) {
    std::vector<int> gram(ids.begin() + static_cast<std::ptrdiff_t>(i), ids.begin() + static_cast<std::ptrdiff_t>(i + n));
    ++counts[std::move(gram)];
  }
  stats.repeats = stats.total - counts.size();
  for (const auto& [gram, count] : counts) {
    // Grams of one unit repeated, such as "no no no no", do not raise highest_mixed, but they
    // still count as repeats.
    const bool uniform = std::all_of(gram.begin(), gram.end(), [&](int id) { return id == gram.front(); });
    if (!uniform) stats.highest_mixed = std::max(stats.highest_mixed, count);
  }
  return stats;
}

bool looks_looped(std::string_view text) {
  const Units units = split_units(text);
  const std::vector<int> ids = ids_of(units);
  if (const auto run = find_repeated_run(ids)) {
    // Two copies are enough for a block of 8 units or more; a shorter one needs three copies and a
    // span of 6, so ordinary emphasis is not taken for a loop.
    if (run->period >= 8 || (run->copies >= 3 && run->span() >= 6)) return true;
  }
  // Windows overlap by half, so a loop in one place is not diluted by a long clean remainder. 150
  // words are read as 0 to 120 and 60 to 150.
  const std::size_t window = units.mostly_cjk ? 240 : 120;
  const std::size_t step = units.mostly_cjk ? 120 : 60;
  const std::size_t n = ngram_size(units.mostly_cjk);
  for (std::size_t start = 0;; start += step) {
    const std::size_t end = std::min(start + window, ids.size());
    const std::span<const int> part(ids.data() + std::min(start, ids.size()), end - std::min(start, end));
    const NgramStats stats = ngram_stats(part, n);
    const std::size_t distinct = stats.total - stats.repeats;
    // Either one mixed gram occurs four times, or fewer than half of at least 30 grams are
    // distinct: 19 of 40 qualifies (38 < 40).
    if (stats.highest_mixed > 3 || (stats.total >= 30 && 2 * distinct < stats.total)) return true;
    if (end >= ids.size()) return false;
  }
}

bool needs_retry(const RawRun& decode) {
  // A looping text alone is not enough when segments exist: their speaking rate must also look
  // implausible, since people do repeat themselves.
  if (!looks_looped(decode.text)) return false;
  if (decode.segments.empty()) return true;
  std::vector<double> rates;
  std::vector<std::size_t> counts;
  for (const auto& segment : decode.segments) {
    const Units units = split_units(segment.text);
    double count = static_cast<double>(units.units.size());
    // Three characters are weighed as one word: 30 units over 4 s give a rate of 2.5.
    if (units.mostly_cjk) count /= 3.0;
    // The floor of one second avoids a division by zero and keeps very short segments from showing
    // inflated rates.
    const double seconds = std::max(static_cast<double>(segment.end_ms - segment.start_ms) / 1000.0, 1.0);
    const double rate = count / seconds;
    if (rate > 5.0) return true;
    rates.push_back(rate);
    counts.push_back(units.units.size());
  }
  if (rates.size() < 3) return false;
  std::vector<double> sorted = rates;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  for (std::size_t i = 0; i < rates.size(); ++i) {
    // With rates 1.5, 2 and 4 the median is 2, and 4 exceeds 3.6; it counts only if that segment
    // has at least 12 units.
    if (counts[i] > 11 && rates[i] > 1.8 * median) return true;
  }
  return false;
}

std::set<std::string> word_set(std::string_view text) {
  std::set<std::string> words;
  for (Unit& u : split_units(text).units) words.insert(std::move(u.text));
  return words;
}

// Guards against a retry that avoids the loop by losing speech: of 10 distinct first words at
// least 7 must occur. An empty first set is covered by any text.
bool covers(const std::set<std::string>& words, std::string_view text) {
  const std::set<std::string> own = word_set(text);
  std::size_t shared = 0;
  for (const std::string& w : words) shared += own.count(w);
  return static_cast<double>(shared) >= 0.7 * static_cast<double>(words.size());
}

std::optional<LoopPhrase> loop_phrase(std::string_view text) {
  const Units units = split_units(text);
  const auto run = find_repeated_run(ids_of(units));
  if (!run || !is_strong_run(*run)) return std::nullopt;
  LoopPhrase phrase{{}, run->copies};
  for (std::size_t i = run->start; i < run->start + run->period; ++i) phrase.words.push_back(units.units[i].text);
  return phrase;
}

std::size_t ngram_repeats(std::span<const RawRun> decodes, std::size_t index) {
  const Units units = split_units(decodes[index].text);
  return ngram_stats(ids_of(units), ngram_size(units.mostly_cjk)).repeats;
}

// Takes the first decode that neither loops nor loses words; failing that, it decides whether the
// repetition was really spoken, and only then cuts. Needs at least one decode.
ChosenDecode choose_decode(std::span<const RawRun> decodes) {
  const std::set<std::string> first_words = word_set(decodes[0].text);
  for (std::size_t i = 0; i < decodes.size(); ++i) {
    if (!looks_looped(decodes[i].text) && covers(first_words, decodes[i].text)) return {i, decodes[i].text, false};
  }
  if (decodes.size() >= 2) {
    const auto phrase = loop_phrase(decodes[0].text);
    // If every retry repeats the same phrase as the first decode, the repetition is taken as
    // speech and the first text is returned uncut.
    const bool genuine = phrase && std::all_of(decodes.begin() + 1, decodes.end(), [&](const RawRun& d) {
                           return loop_phrase(d.text) == phrase;
                         });
    if (genuine) return {0, decodes[0].text, false};
  }
  // Decode 0 is the starting candidate; a later one must cover its words and have strictly fewer
  // repeated grams to replace it.
  std::size_t winner = 0;
  std::size_t best = ngram_repeats(decodes, 0);
  for (std::size_t i = 1; i < decodes.size(); ++i) {
    if (!covers(first_words, decodes[i].text)) continue;
    const std::size_t score = ngram_repeats(decodes, i);
    if (score < best) {
      best = score;
      winner = i;
    }
  }
  std::string cut = cut_repetition_loops(decodes[winner].text);
  // Compared with the trimmed text because the cut text is trimmed too; otherwise outer white
  // space alone would be reported as a cut.
  const bool changed = cut != text::trim(decodes[winner].text);
  return {winner, std::move(cut), changed};
}

std::string cut_repetition_loops(std::string_view text) {
  std::string out(text);
  for (std::size_t round = 0; round < kMaxCuts; ++round) {
    // Split again in each round, since the erase below shifts the offsets behind it.
    const Units units = split_units(out);
    const auto run = find_repeated_run(ids_of(units));
    if (!run || !is_strong_run(*run)) break;
    // Keeps the first copy and erases up to the end of the last full one. For "a b c d" three
    // times and then "e", units 4 to 11 go and "a b c d e" remains.
    const std::size_t from = units.units[run->start + run->period].offset;
    const std::size_t to_unit = run->start + run->period * run->copies;
    const std::size_t to = to_unit < units.units.size() ? units.units[to_unit].offset : out.size();
    out.erase(from, to - from);
  }
  return std::string(text::trim(out));
}

}  // namespace vorbellix::stt::local::whisper
