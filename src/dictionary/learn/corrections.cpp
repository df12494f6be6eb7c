/*
 * Turns an edit of inserted text into a few word corrections, and converts these to and from JSON.
 * learn_corrections aligns both texts and gathers neighbouring replace, delete and insert steps
 * into runs. Each run is tried whole and with its ends stripped, derive_correction filters and
 * scores each attempt, and the best one is kept. Words changed only in case are judged separately.
 * An edit that changes too much of the text, or yields too many corrections, gives an empty list.
 */
#include "dictionary/learn/corrections.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "dictionary/learn/keys.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"

namespace vorbellix::dictionary::learn {

namespace {

constexpr std::size_t kMostWordsPerSide = 3;
constexpr std::size_t kLongestSide = 60;
constexpr std::size_t kMostCorrections = 4;
constexpr double kLeastSimilarity = 0.5;
// Where one form contains the other, they must differ by at least this many characters to count as
// different words.
constexpr std::size_t kShortestNewEnding = 3;

bool alnum(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }
bool is_capital(char32_t c) { return (c >= U'A' && c <= U'Z') || text::is_uppercase(c); }

bool is_closing_mark(char32_t c) {
  return c == U'"' || c == U'\'' || c == U')' || c == U'»' || c == U'’' || c == U'”';
}

bool has_letter(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = text::decode_at(text, i);
    if (text::is_alphabetic(c.cp)) return true;
    i += c.len;
  }
  return false;
}

bool has_no_space_script(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = text::decode_at(text, i);
    if (text::is_no_space_char(c.cp)) return true;
    i += c.len;
  }
  return false;
}

// A digit or a capital past the first character settles it at once, as in "iPhone". A lone initial
// capital counts only without the exemption, because a sentence start capitalises ordinary words
// too.
bool is_special_word(std::string_view word, bool exempt_initial_capital) {
  const std::string_view core = core_of(word);
  if (core.empty()) return false;
  std::size_t letters = 0, capitals = 0;
  bool first = true, first_capital = false;
  for (std::size_t i = 0; i < core.size();) {
    const auto c = text::decode_at(core, i);
    i += c.len;
    if (c.cp >= U'0' && c.cp <= U'9') return true;
    const bool capital = is_capital(c.cp);
    if (first) first_capital = capital;
    else if (capital) return true;
    if (text::is_alphabetic(c.cp)) {
      ++letters;
      capitals += capital;
    }
    first = false;
  }
  if (letters >= 2 && capitals == letters) return true;
  return first_capital && !exempt_initial_capital;
}

bool counts(AlignKind k, std::initializer_list<AlignKind> kinds) {
  return std::find(kinds.begin(), kinds.end(), k) != kinds.end();
}

// Works on its own copy of the run. Steps of this kind between other steps stay, and a run made
// only of them comes back empty.
std::vector<AlignOp> strip_ends(std::vector<AlignOp> run, AlignKind kind) {
  auto first = std::find_if(run.begin(), run.end(), [&](const AlignOp& op) { return op.kind != kind; });
  run.erase(run.begin(), first);
  while (!run.empty() && run.back().kind == kind) run.pop_back();
  return run;
}

}  // namespace

std::string alnum_only(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = text::decode_at(text, i);
    if (alnum(c.cp)) out.append(text.substr(i, c.len));
    i += c.len;
  }
  return out;
}

bool comparable_lengths(std::string_view x, std::string_view y) {
  const std::size_t lx = text::char_count(translit_key(x));
  const std::size_t ly = text::char_count(translit_key(y));
  const std::size_t shorter = std::min(lx, ly);
  const std::size_t longer = std::max(lx, ly);
  // With 5 characters the limit is 9, so a key of 8 passes and one of 10 does not. Two empty keys
  // fail as well.
  return shorter != 0 && 1.8 * static_cast<double>(shorter) >= static_cast<double>(longer);
}

bool is_sentence_start(const std::vector<std::string_view>& words, std::size_t index) {
  if (index == 0) return true;
  // An index equal to the word count is allowed and asks whether a word added at the end would
  // start a sentence.
  if (index > words.size()) return false;
  const std::string_view previous = words[index - 1];
  std::size_t end = previous.size();
  while (end > 0) {
    const std::size_t start = text::prev_char_start(previous, end);
    const char32_t c = text::decode_at(previous, start).cp;
    // Closing marks are stepped over, so a word ending in a full stop and a quote still ends its
    // sentence. A word made only of such marks gives false; the word before it is not consulted.
    if (!is_closing_mark(c)) {
      return c == U'.' || c == U'!' || c == U'?' || c == U'…' || c == U':';
    }
    end = start;
  }
  return false;
}

bool is_name_like(std::string_view text, bool at_sentence_start) {
  const auto words = split_words(text);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (is_special_word(words[i], i == 0 && at_sentence_start)) return true;
  }
  return false;
}

std::uint8_t scripts_of(std::string_view text) {
  std::uint8_t set = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = text::decode_at(text, i);
    i += c.len;
    // Digits and marks carry no script, and this also skips the signs × and ÷, which lie inside
    // the Latin range below.
    if (!text::is_alphabetic(c.cp)) continue;
    if ((c.cp >= U'A' && c.cp <= U'Z') || (c.cp >= U'a' && c.cp <= U'z') || (c.cp >= 0xC0 && c.cp <= 0x24F)) {
      set |= kLatin;
    } else if (c.cp >= 0x400 && c.cp <= 0x4FF) {
      set |= kCyrillic;
    } else {
      set |= kOtherScript;
    }
  }
  return set;
}

std::string phrase_of(const std::vector<std::string_view>& words, const std::vector<std::size_t>& indexes) {
  std::string joined;
  for (std::size_t i : indexes) {
    if (i >= words.size()) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(words[i]);
  }
  // Trimming happens after joining, so only the outer marks go: "New, York." becomes "New, York".
  return std::string(core_of(joined));
}

std::optional<ScoredCorrection> derive_correction(const std::vector<std::string_view>& a,
                                                  const std::vector<std::string_view>& b,
                                                  const std::vector<AlignOp>& run) {
  std::vector<std::size_t> from_at, to_at;
  for (const auto& op : run) {
    // The kind decides which index is real: an Insert holds 0 in `a` and a Delete holds 0 in `b`,
    // and reading those would pull in the first word.
    if (counts(op.kind, {AlignKind::Replace, AlignKind::Delete})) from_at.push_back(op.a);
    if (counts(op.kind, {AlignKind::Replace, AlignKind::Insert})) to_at.push_back(op.b);
  }
  std::sort(from_at.begin(), from_at.end());
  std::sort(to_at.begin(), to_at.end());
  if (from_at.empty() || to_at.empty() || from_at.size() > kMostWordsPerSide || to_at.size() > kMostWordsPerSide)
    return std::nullopt;

  std::string from = phrase_of(a, from_at);
  std::string to = phrase_of(b, to_at);
  // A new form without letters, such as a bare number, is never learned.
  if (!has_letter(to) || text::char_count(from) > kLongestSide || text::char_count(to) > kLongestSide) return std::nullopt;
  for (std::string_view word : split_words(to)) {
    const std::uint8_t s = scripts_of(word);
    // Clearing the lowest set bit leaves something only when two bits are set: Latin with Cyrillic
    // is 3, and 3 & 2 is 2. Testing word by word still allows a phrase with a Latin word beside a
    // Cyrillic one.
    if (s & (s - 1)) return std::nullopt;  // letters of two script classes in one word
  }

  const std::string fa = text::fold_key(alnum_only(from));
  const std::string fb = text::fold_key(alnum_only(to));
  if (fa == fb) {
    // The forms match once folded. If they match unfolded too, only spacing or punctuation
    // changed, as in "e-mail" to "email", and nothing is learned. Otherwise the new form must look
    // like a name, as in "i phone" to "iPhone".
    if (alnum_only(from) == alnum_only(to)) return std::nullopt;
    if (!is_name_like(to, false)) return std::nullopt;
  } else {
    const std::string ka = text::fold_key(core_of(from));
    const std::string kb = text::fold_key(core_of(to));
    const std::size_t la = text::char_count(ka), lb = text::char_count(kb);
    const std::string& needle = lb < la ? kb : ka;
    const std::string& haystack = lb < la ? ka : kb;
    const std::size_t ln = std::min(la, lb), lh = lb < la ? la : lb;
    // Rejects small additions or cuts: "cat" and "cats" differ by 1. "work" and "working" differ
    // by 3 and go on to the next tests. The empty check matters because an empty needle is found
    // in every string.
    if (!needle.empty() && haystack.find(needle) != std::string::npos && lh - ln < kShortestNewEnding)
      return std::nullopt;
    if (!comparable_lengths(from, to)) return std::nullopt;
    if (similarity(from, to) < kLeastSimilarity) return std::nullopt;
  }
  const double score = similarity(from, to);
  // The place in the edited text matters here: a capital at a sentence start does not make the
  // correction strong. Score and strength are worked out before the two strings are moved from.
  const bool strong = is_name_like(to, is_sentence_start(b, to_at.front())) || scripts_of(from) != scripts_of(to);
  return ScoredCorrection{Correction{std::move(from), std::move(to), strong}, score};
}

std::vector<Correction> learn_corrections(std::string_view pasted, std::string_view edited) {
  // Words are found by white space, so text in scripts written without spaces cannot be compared
  // this way.
  if (has_no_space_script(pasted) || has_no_space_script(edited)) return {};
  const auto a = split_words(pasted);
  const auto b = split_words(edited);
  const auto steps = align_words(a, b);
  if (!steps) return {};
  const auto changed = std::count_if(steps->begin(), steps->end(), [](const AlignOp& op) {
    return counts(op.kind, {AlignKind::Replace, AlignKind::Delete});
  });
  // More than half of the inserted words replaced or dropped counts as a rewrite: of 6 words, 3
  // may change but not 4. A single change always passes, so a one-word text can be corrected.
  // Inserted words are not counted.
  if (changed > 1 && static_cast<std::size_t>(changed) * 2 > a.size()) return {};

  std::vector<Correction> found;
  std::vector<AlignOp> run;
  auto close_run = [&](const AlignOp* closing) {
    if (!run.empty()) {
      const std::vector<AlignOp> no_inserts = strip_ends(run, AlignKind::Insert);
      // Words merely added or dropped beside a misheard one would blur the pair. With "jon" edited
      // to "the John", the whole run gives "the John" as the new form, while the run without its
      // outer inserts gives "John".
      const std::vector<AlignOp> candidates[] = {run, no_inserts, strip_ends(run, AlignKind::Delete),
                                                 strip_ends(no_inserts, AlignKind::Delete)};
      std::optional<ScoredCorrection> best;
      for (const auto& candidate : candidates) {
        if (candidate.empty()) continue;
        auto got = derive_correction(a, b, candidate);
        // On equal scores the later candidate wins, which prefers the stripped forms over the
        // whole run.
        if (got && (!best || got->score >= best->score)) best = std::move(got);
      }
      if (best) found.push_back(std::move(best->correction));
      run.clear();
    }
    // Handled after the run before it, which keeps the corrections in text order.
    if (closing && closing->kind == AlignKind::Recase) {
      const std::string_view ca = core_of(a[closing->a]);
      const std::string_view cb = core_of(b[closing->b]);
      // A change of case teaches something only if the new form looks like a name and the old one
      // did not: "paris" to "Paris" counts inside a sentence but not at its start.
      if (is_name_like(cb, is_sentence_start(b, closing->b)) && !is_name_like(ca, true))
        found.push_back(Correction{std::string(ca), std::string(cb), true});
    }
  };
  for (const auto& op : *steps) {
    if (op.kind == AlignKind::Same || op.kind == AlignKind::Recase) close_run(&op);
    else run.push_back(op);
  }
  // No step follows a run that reaches the end, so it is closed here.
  close_run(nullptr);
  // Too many corrections discard all of them, not just those past the limit.
  if (found.size() > kMostCorrections) return {};
  return found;
}

std::string corrections_json(const std::vector<Correction>& corrections) {
  core::json::OrderedJson out = core::json::OrderedJson::array();
  for (const auto& c : corrections) {
    core::json::OrderedJson item = core::json::OrderedJson::object();
    // The ordered object keeps insertion order, so these assignments fix the key order of the
    // stored form.
    item["from"] = c.from;
    item["to"] = c.to;
    item["strong"] = c.strong;
    out.push_back(std::move(item));
  }
  // Indent -1 writes everything on one line, and `replace` puts U+FFFD in place of invalid UTF-8
  // where the default handler would throw.
  return out.dump(-1, ' ', false, core::json::OrderedJson::error_handler_t::replace);
}

std::optional<std::vector<Correction>> parse_corrections(std::string_view text) {
  auto parsed = core::json::parse(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<Correction> out;
  out.reserve(parsed->size());
  for (const auto& item : *parsed) {
    // One malformed item rejects the whole array, so a caller never gets a partial list. An empty
    // array is valid and gives an empty list, not none.
    if (!item.is_object()) return std::nullopt;
    const auto from = item.find("from");
    const auto to = item.find("to");
    if (from == item.end() || to == item.end() || !from->is_string() || !to->is_string()) return std::nullopt;
    bool strong = false;
    if (const auto s = item.find("strong"); s != item.end()) {
      // A null counts as false, like a missing key; a number or a string rejects the input.
      if (!s->is_null() && !s->is_boolean()) return std::nullopt;
      strong = s->is_boolean() && s->get<bool>();
    }
    out.push_back(Correction{from->get<std::string>(), to->get<std::string>(), strong});
  }
  return out;
}

}  // namespace vorbellix::dictionary::learn
