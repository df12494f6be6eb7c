/*
 * Deletes filler phrases from dictated text by marking tokens as not kept and rendering what
 * remains. The scan walks the words from left to right and tries the entries in the order given. A
 * match must first be accepted by one of the entry's contexts, meaning the punctuation or words
 * around it, and then get past the guards for protected neighbours, restated values and following
 * numbers. Once all of these agree, the phrase goes together with commas that framed it. Word
 * indexes and token indexes are both in use: positions maps a word index to its token.
 */
#include "dictionary/internal/disfluency/fillers.hpp"

#include <algorithm>
#include <vector>

#include "dictionary/internal/disfluency/cjk_values.hpp"
#include "dictionary/internal/disfluency/render.hpp"
#include "dictionary/internal/disfluency/scan.hpp"
#include "dictionary/internal/formatting/hesitations.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"

namespace vorbellix::dictionary::disfluency {

namespace {

// Sounds rather than words: they go even before a number.
constexpr std::string_view kPureSounds[] = {
    "eh", "ehm", "eeh", "euh", "uh",  "uhm", "hm",   "hmm", "ehh", "uhh", "ehmm", "er", "ah",
    "ıı", "ııı", "ıııı", "ımm", "mmm", "ıhm", "eee", "eeee", "ı",  "i",   "ممم", "مممم", "امم", "اممم",
    "اا", "ااا", "음",  "으음", "흠",  "嗯",   "呃",  "额",  "額",  "啊",
};

// Fillers that restate what came before; a value restated around them is a correction, not filler.
constexpr std::string_view kRestatementMarkers[] = {
    "i mean", "ik bedoel", "yani", "그러니까", "그니까", "يعني", "يعنى", "就是说", "就是說",
    "то есть", "в смысле", "тобто", "в сенсі", "c'est-à-dire", "enfin", "es decir", "o sea", "ou seja",
    "quer dizer", "cioè", "to znaczy", "znaczy", "znaczy się", "w sensie", "nel senso",
};

// Number words that are also articles or other words.
constexpr std::string_view kNeverNumbers[] = {"een", "une", "uno", "una", "uma", "ein", "bir", "eine", "un", "um"};

struct BoundNumber {
  std::string_view word;
  std::string_view languages[2];
};
constexpr BoundNumber kBoundNumbers[] = {
    {"ten", {"en"}},       {"sei", {"it"}},  {"elf", {"de", "nl"}}, {"sto", {"pl"}},   {"due", {"it"}},
    {"dos", {"es"}},       {"mil", {"es", "pt"}}, {"cent", {"fr"}}, {"once", {"es"}}, {"sept", {"fr"}},
    {"otto", {"it"}},
};

// Compared with the end of the word after "как бы", so "как бы найти" stays because of "ти"; a
// word with such an ending has the same effect whether it is a verb or not.
constexpr std::string_view kInfinitiveEndings[] = {"ть", "ти", "чь", "ться", "тись"};
constexpr std::string_view kNankaStays[] = {"ある", "あり", "ない", "なかっ"};

template <class T, std::size_t N>
bool in(const T (&table)[N], std::string_view value) {
  return std::find(std::begin(table), std::end(table), value) != std::end(table);
}

bool contains(std::span<const std::string_view> list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool is_comma_char(char32_t c) { return is_comma(c); }

// A language-bound number word counts only in its languages ("ten" alone without a language).
bool bound_number_counts(std::string_view key, std::optional<std::string_view> language) {
  // A word with no row falls through to true, so the table can only restrict: "sei" passes for
  // "it" and fails for "de".
  for (const BoundNumber& b : kBoundNumbers) {
    if (b.word != key) continue;
    if (!language) return key == "ten";
    const std::string_view base = text::base_language(*language);
    return b.languages[0] == base || b.languages[1] == base;
  }
  return true;
}

struct Place {
  std::optional<std::size_t> before;  // token before the filler
  std::optional<std::size_t> after;   // token after the filler
};

class FillerScan {
 public:
  FillerScan(std::string_view text, std::optional<std::string_view> language) : scan_(text), language_(language) {}

  std::string run(std::span<const FillerEntry* const> entries) {
    std::vector<std::vector<std::string_view>> words;
    words.reserve(entries.size());
    for (const FillerEntry* e : entries) words.push_back(phrase_words(e->phrase));

    for (std::size_t w = 0; w < scan_.words();) {
      std::size_t advance = 1;
      // An entry that matches but is refused does not end the search, so a later entry can still
      // take the same position. Where one phrase begins with another, the order of the entries
      // decides which is tried first. After a removal w jumps past all k words; otherwise it moves
      // by one.
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t k = words[i].size();
        // An empty phrase has to be skipped here: try_remove reads position w + k - 1, which would
        // wrap around for w = 0 and k = 0.
        if (k == 0 || !scan_.phrase_at(w, words[i])) continue;
        if (try_remove(*entries[i], w, k)) {
          advance = k;
          break;
        }
      }
      w += advance;
    }
    return render_tokens(scan_.tokens);
  }

 private:
  const std::vector<Token>& tokens() const { return scan_.tokens; }

  bool clause_start(std::optional<std::size_t> t) const { return starts_clause(tokens(), t); }
  bool comma(std::optional<std::size_t> t) const { return is_punct_where(tokens(), t, &is_comma_char); }
  bool question(std::optional<std::size_t> t) const { return is_punct_where(tokens(), t, &is_question_mark); }
  bool word(std::optional<std::size_t> t) const { return is_word_token(tokens(), t); }

  // Returns the first of the entry's contexts that holds, or nothing when none does. The kind
  // matters beyond yes or no, since try_remove uses it to decide about restatements and the comma
  // in front.
  std::optional<FillerContext> accepting_context(const FillerEntry& e, const Place& p) const {
    for (const FillerContext kind : e.contexts) {
      bool holds = false;
      switch (kind) {
        case FillerContext::LeadComma:
          holds = clause_start(p.before) && comma(p.after);
          break;
        case FillerContext::LeadWord:
          holds = clause_start(p.before) && word(p.after);
          break;
        case FillerContext::LeadBeforeWords:
          holds = clause_start(p.before) && word(p.after) && contains(e.lead_words, word_key(tokens()[*p.after].text));
          break;
        case FillerContext::CommaThenWord:
          holds = comma(p.before) && word(p.after);
          break;
        case FillerContext::CommaThenCommaOrEnd:
          holds = comma(p.before) && (comma(p.after) || clause_start(p.after));
          break;
        case FillerContext::CommaThenCommaOrEndNoQuestion:
          holds = comma(p.before) && (comma(p.after) || clause_start(p.after)) && !question(p.after);
          break;
        case FillerContext::BetweenCommas:
          holds = comma(p.before) && comma(p.after);
          break;
        case FillerContext::LeadCommaNoQuestion:
          holds = clause_start(p.before) && comma(p.after) && !question(p.before);
          break;
        case FillerContext::LeadWordNoQuestion:
          holds = clause_start(p.before) && word(p.after) && !question(p.before);
          break;
        case FillerContext::TextStartComma:
          holds = !p.before && comma(p.after);
          break;
        case FillerContext::TrailingAfterWord:
          holds = word(p.before) && clause_start(p.after) && !question(p.after);
          break;
        case FillerContext::NotAfterComma:
          holds = !comma(p.before);
          break;
      }
      if (holds) return kind;
    }
    return std::nullopt;
  }

  // The words of a protecting entry (", x" only after a comma) follow the filler.
  bool protected_before(const FillerEntry& e, const Place& p, std::size_t next_w) const {
    // For a guard ", x" the two leading bytes are cut and "x" is compared from next_w, provided a
    // comma follows the filler; a guard without them needs a word to follow directly.
    for (const std::string_view guard : e.not_before) {
      if (guard.starts_with(", ")) {
        if (comma(p.after) && scan_.phrase_at(next_w, phrase_words(guard.substr(2)))) return true;
      } else if (word(p.after) && scan_.phrase_at(next_w, phrase_words(guard))) {
        return true;
      }
    }
    return false;
  }

  bool protected_spaced(const FillerEntry& e, const Place& p, std::size_t next_w) const {
    if (word(p.before) && contains(e.not_after, word_key(tokens()[*p.before].text))) return true;
    return protected_before(e, p, next_w);
  }

  // Without spaces one token can hold several words, so guards are compared with the end of the
  // preceding token and the start of the following one, where protected_spaced compares whole
  // keys. A comma on either side is stepped over first.
  bool protected_unspaced(const FillerEntry& e, const Place& p, std::size_t next_w) const {
    std::optional<std::size_t> before = p.before;
    if (comma(before)) before = boundary_before(tokens(), *before);
    if (word(before)) {
      const std::string_view text = tokens()[*before].text;
      for (const std::string_view guard : e.not_after) {
        if (text.ends_with(guard)) return true;
      }
    }
    std::optional<std::size_t> following = p.after;
    if (comma(following)) following = boundary_after(tokens(), *following);
    if (word(following)) {
      const std::string_view text = tokens()[*following].text;
      for (const std::string_view guard : e.not_before) {
        if (text.starts_with(guard)) return true;
      }
      if (e.phrase == "なんか") {
        for (const std::string_view s : kNankaStays) {
          if (text.find(s) != std::string_view::npos) return true;
        }
      }
      // The question rule covers the entry as a whole, whichever context accepted it: a following
      // token that ends in "か", or has a question mark right behind it, keeps the filler.
      const bool asks = std::find(e.contexts.begin(), e.contexts.end(),
                                  FillerContext::CommaThenCommaOrEndNoQuestion) != e.contexts.end();
      if (asks && (text.ends_with("か") || question(boundary_after(tokens(), *following)))) return true;
    }
    return protected_before(e, p, next_w);
  }

  // Looks at the next word whatever punctuation lies between. With "en", the word "ten" can count
  // and hold back a filler in front of it; with "de" it cannot, and an article such as "ein" is
  // ruled out whatever the language.
  bool number_follows(std::size_t next_w) const {
    if (next_w >= scan_.words()) return false;
    const std::size_t t = scan_.positions[next_w];
    const char32_t first = first_char_of(tokens()[t]);
    if ((first >= U'0' && first <= U'9') || text::is_numeric(first)) return true;
    if (!is_number_at(tokens(), t)) return false;
    const std::string_view key = scan_.keys[next_w];
    return !in(kNeverNumbers, key) && bound_number_counts(key, language_);
  }

  // Expects the k words of the phrase to match at w, with k at least 1. All checks come before the
  // first change, so a false answer leaves the tokens as they were and the next entry can be
  // tried.
  bool try_remove(const FillerEntry& e, std::size_t w, std::size_t k) {
    const std::size_t first = scan_.positions[w];
    const std::size_t last = scan_.positions[w + k - 1];
    const Place p{boundary_before(tokens(), first), boundary_after(tokens(), last)};
    const auto kind = accepting_context(e, p);
    if (!kind) return false;
    const std::size_t next_w = w + k;
    const bool unspaced = text::is_no_space_char(text::decode_at(e.phrase, 0).cp);
    if (unspaced ? protected_unspaced(e, p, next_w) : protected_spaced(e, p, next_w)) return false;
    if (e.phrase == "как бы" && word(p.after)) {
      const std::string key = word_key(tokens()[*p.after].text);
      for (const std::string_view ending : kInfinitiveEndings) {
        if (key.ends_with(ending)) return false;
      }
    }
    // CommaThenWord is left out although it too has a comma in front: there the comma goes on
    // separating the two parts.
    const bool inner = *kind == FillerContext::CommaThenCommaOrEnd ||
                       *kind == FillerContext::CommaThenCommaOrEndNoQuestion || *kind == FillerContext::BetweenCommas;
    if (inner && in(kRestatementMarkers, e.phrase) && is_value_restatement(tokens(), scan_.positions, w, k, language_)) {
      return false;
    }
    if (number_follows(next_w) && !in(kPureSounds, e.phrase)) return false;

    // Tokens are marked, not erased, so the indexes in positions and in p stay valid for the rest
    // of the scan.
    for (std::size_t i = w; i < w + k; ++i) scan_.tokens[scan_.positions[i]].kept = false;
    const bool comma_after = comma(p.after);
    if (comma_after) scan_.tokens[*p.after].kept = false;
    // With spaced words, "a, uh, b" loses both commas and becomes "a b". The first comma stays
    // after an interjection, before a subordinator when the filler had a comma behind it, and in
    // unspaced text, where dropping it would run the two neighbours together.
    if (inner && comma(p.before)) {
      const auto before_comma = boundary_before(tokens(), *p.before);
      const bool after_interjection =
          word(before_comma) && formatting::is_interjection(word_key(tokens()[*before_comma].text));
      const bool before_subordinator =
          comma_after && next_w < scan_.words() && formatting::is_subordinator(scan_.keys[next_w]);
      if (!after_interjection && !before_subordinator && !unspaced) scan_.tokens[*p.before].kept = false;
    }
    return true;
  }

  Scan scan_;
  std::optional<std::string_view> language_;
};

}  // namespace

std::string remove_fillers(std::string_view text, std::span<const FillerEntry* const> entries,
                           std::optional<std::string_view> language) {
  return FillerScan(text, language).run(entries);
}

}  // namespace vorbellix::dictionary::disfluency
