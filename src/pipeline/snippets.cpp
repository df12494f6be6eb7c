/*
 * Finds dictated triggers in a text and swaps in their bodies, and also writes long dates. The
 * triggers become lower-cased candidates and the text becomes a list of decoded characters, so
 * matching runs on character indexes while the output is cut from the original bytes. The main
 * loop takes the leftmost match, copies the text before it, appends the expanded body and goes on
 * behind the match. Date formatting stands apart from this search and reads only the constant
 * month table.
 */
#include "pipeline/snippets.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "text/words.hpp"

namespace vorbellix::pipeline {

namespace snippets {

namespace {

struct MonthNames {
  std::string_view code;
  // Index 0 is January.
  std::array<std::string_view, 12> names;
};

// English must stay the first row, because format_long_date falls back to the front of the table.
// The Russian, Ukrainian and Polish names are in the genitive, the form that follows a day number.
constexpr std::array<MonthNames, 13> kMonths{{
    {"en", {"January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
            "November", "December"}},
    {"ru", {"января", "февраля", "марта", "апреля", "мая", "июня", "июля", "августа", "сентября", "октября",
            "ноября", "декабря"}},
    {"uk", {"січня", "лютого", "березня", "квітня", "травня", "червня", "липня", "серпня", "вересня", "жовтня",
            "листопада", "грудня"}},
    {"pl", {"stycznia", "lutego", "marca", "kwietnia", "maja", "czerwca", "lipca", "sierpnia", "września",
            "października", "listopada", "grudnia"}},
    {"de", {"Januar", "Februar", "März", "April", "Mai", "Juni", "Juli", "August", "September", "Oktober",
            "November", "Dezember"}},
    {"fr", {"janvier", "février", "mars", "avril", "mai", "juin", "juillet", "août", "septembre", "octobre",
            "novembre", "décembre"}},
    {"es", {"enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto", "septiembre", "octubre",
            "noviembre", "diciembre"}},
    {"pt", {"janeiro", "fevereiro", "março", "abril", "maio", "junho", "julho", "agosto", "setembro", "outubro",
            "novembro", "dezembro"}},
    {"it", {"gennaio", "febbraio", "marzo", "aprile", "maggio", "giugno", "luglio", "agosto", "settembre",
            "ottobre", "novembre", "dicembre"}},
    {"nl", {"januari", "februari", "maart", "april", "mei", "juni", "juli", "augustus", "september", "oktober",
            "november", "december"}},
    {"tr", {"Ocak", "Şubat", "Mart", "Nisan", "Mayıs", "Haziran", "Temmuz", "Ağustos", "Eylül", "Ekim", "Kasım",
            "Aralık"}},
    {"ar", {"يناير", "فبراير", "مارس", "أبريل", "مايو", "يونيو", "يوليو", "أغسطس", "سبتمبر", "أكتوبر", "نوفمبر",
            "ديسمبر"}},
    {"hi", {"जनवरी", "फ़रवरी", "मार्च", "अप्रैल", "मई", "जून", "जुलाई", "अगस्त", "सितंबर", "अक्टूबर", "नवंबर",
            "दिसंबर"}},
}};

}  // namespace

// The passes run one after another over the whole string, so their order matters. The clipboard
// goes last: a literal "{date}" inside the clipboard text stays as it is, since no later pass
// looks for it.
std::string expand_variables(std::string_view text, const SnippetVariables& variables) {
  std::string out(text);
  text::replace_all(out, "{date}", variables.date);
  text::replace_all(out, "{time}", variables.time);
  text::replace_all(out, "{app}", variables.app);
  text::replace_all(out, "{clipboard}", variables.clipboard);
  return out;
}

std::string format_long_date(std::chrono::year_month_day date, std::string_view language) {
  std::string_view code = text::base_language(language);
  // Only two-letter codes are looked up; a tag whose base has another length is written in
  // English.
  if (code.size() != 2) code = "en";
  const int year = static_cast<int>(date.year());
  const unsigned month = static_cast<unsigned>(date.month());
  const unsigned day = static_cast<unsigned>(date.day());
  if (code == "zh" || code == "ja") return fmt::format("{}年{}月{}日", year, month, day);
  if (code == "ko") return fmt::format("{}년 {}월 {}일", year, month, day);
  const auto row = std::find_if(kMonths.begin(), kMonths.end(), [code](const MonthNames& m) { return m.code == code; });
  // A two-letter code without a row takes the English names. December gives (12 - 1) % 12 = 11,
  // and the remainder keeps the index inside the table for an out-of-range month too.
  const std::string_view name = (row == kMonths.end() ? kMonths.front() : *row).names[(month - 1) % 12];
  if (code == "de") return fmt::format("{}. {} {}", day, name, year);
  if (code == "es" || code == "pt") return fmt::format("{} de {} de {}", day, name, year);
  // French and Italian write only the first of the month as an ordinal: 1 May 2026 is "1er mai
  // 2026", while the next day is "2 mai 2026".
  if (code == "fr" && day == 1) return fmt::format("1er {} {}", name, year);
  if (code == "it" && day == 1) return fmt::format("1º {} {}", name, year);
  return fmt::format("{} {} {}", day, name, year);
}

}  // namespace snippets

namespace {

// One decoded character of the text with its byte offsets in the source. The lower-cased form is a
// string because full lower-casing can turn one code point into several, as Unicode does for "İ".
struct Char {
  char32_t cp;
  std::size_t start;
  std::size_t end;
  std::u32string lower;
};

std::u32string lower_of(char32_t c) {
  char32_t mapped[3];
  const std::size_t n = text::full_lower(c, mapped);
  return std::u32string(mapped, n);
}

// Points into the caller's list, so a candidate must not outlive that list.
struct Candidate {
  const settings::Snippet* snippet;
  std::u32string trigger;  // lower-cased
};

// The index just past the match of `trigger` starting at character `s`, or none.
std::optional<std::size_t> match_at(const std::vector<Char>& chars, std::size_t s, std::u32string_view trigger) {
  // Two positions advance side by side: pos counts code points of the trigger, k counts characters
  // of the text. They can drift apart when a character lower-cases to more than one code point.
  std::size_t pos = 0;
  std::size_t k = s;
  while (pos < trigger.size() && k < chars.size()) {
    const std::u32string& mapped = chars[k].lower;
    // Near the trigger's end substr returns a shorter piece, so a character whose lower-cased form
    // would run past the end fails to match. This also keeps pos from exceeding the trigger's
    // size.
    if (trigger.substr(pos, mapped.size()) != mapped) return std::nullopt;
    pos += mapped.size();
    ++k;
  }
  if (pos != trigger.size()) return std::nullopt;
  return k;
}

}  // namespace

namespace {

// The snippets with a trigger, their triggers lower-cased, longest trigger first.
std::vector<Candidate> snippet_candidates(std::span<const settings::Snippet> list) {
  std::vector<Candidate> candidates;
  for (const settings::Snippet& s : list) {
    // The search needs non-empty triggers: an empty one would match without consuming a character,
    // and whole_word_at reads the character before the match's end.
    if (text::is_blank(s.trigger)) continue;
    std::u32string lowered;
    for (char32_t c : text::to_u32(s.trigger)) lowered += lower_of(c);
    candidates.push_back({&s, std::move(lowered)});
  }
  // The stable sort leaves triggers of equal length in list order, which decides between them when
  // both match at one place.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return text::char_count(a.snippet->trigger) > text::char_count(b.snippet->trigger);
  });
  return candidates;
}

// The byte ranges adjoin without gaps, so text cut at any character's start loses and repeats
// nothing.
std::vector<Char> chars_of(std::string_view text) {
  std::vector<Char> chars;
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Utf8Char c = text::decode_at(text, pos);
    chars.push_back({c.cp, pos, pos + c.len, lower_of(c.cp)});
    pos += c.len;
  }
  return chars;
}

// Character indexes, not byte offsets; end is one past the last matched character.
struct Hit {
  std::size_t start;
  std::size_t end;
};

// A trigger matched as whole words at character s, where `floor` (the remaining text's start)
// counts as a word boundary.
std::optional<Hit> whole_word_at(const std::vector<Char>& chars, std::size_t s, std::size_t floor,
                                 std::u32string_view trigger) {
  // The comparison with floor also keeps chars[s - 1] in range at the start of the text.
  if (s > floor && text::continues_word(chars[s - 1].cp, chars[s].cp)) return std::nullopt;
  const auto end = match_at(chars, s, trigger);
  if (!end || (*end < chars.size() && text::continues_word(chars[*end - 1].cp, chars[*end].cp))) {
    return std::nullopt;
  }
  return Hit{s, *end};
}

// The leftmost whole-word match at or after `floor`.
std::optional<Hit> search_from(const std::vector<Char>& chars, const Candidate& c, std::size_t floor) {
  for (std::size_t s = floor; s < chars.size(); ++s) {
    if (auto hit = whole_word_at(chars, s, floor, c.trigger)) return hit;
  }
  return std::nullopt;
}

}  // namespace

// For example, with trigger "sig" and body "Best", the text "Send sig now" gives the hit 5 to 8:
// "Send " is copied, "Best" is appended, floor becomes 8 and the tail " now" follows.
std::string expand_snippets(std::string_view text, std::span<const settings::Snippet> list,
                            const snippets::SnippetVariables& variables) {
  const std::vector<Candidate> candidates = snippet_candidates(list);
  if (candidates.empty()) return std::string(text);
  const std::vector<Char> chars = chars_of(text);

  // Each candidate keeps its leftmost match at or after the remaining text's start. Once the start
  // moves past an expansion only two things can change: a kept match that now lies before the start
  // is looked for again, and the new start itself becomes a word boundary.
  std::vector<std::optional<Hit>> hits;
  for (const Candidate& c : candidates) hits.push_back(search_from(chars, c, 0));

  std::string out;
  std::size_t floor = 0;  // first character of the remaining text
  while (floor < chars.size()) {
    // The candidate count stands for "no match found yet".
    std::size_t best = candidates.size();
    for (std::size_t k = 0; k < candidates.size(); ++k) {
      // The strict comparison leaves a tie with the earlier candidate, which is the one with the
      // longer trigger.
      if (hits[k] && (best == candidates.size() || hits[k]->start < hits[best]->start)) best = k;
    }
    if (best == candidates.size()) break;
    const Hit hit = *hits[best];
    out.append(text.substr(chars[floor].start, chars[hit.start].start - chars[floor].start));
    out += snippets::expand_variables(candidates[best].snippet->body, variables);
    floor = hit.end;
    if (floor >= chars.size()) break;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
      // Such a match overlapped the text just replaced, so it can no longer be used.
      if (hits[k] && hits[k]->start < floor) {
        hits[k] = search_from(chars, candidates[k], floor);
      } else if (auto at_floor = whole_word_at(chars, floor, floor, candidates[k].trigger)) {
        hits[k] = at_floor;
      }
    }
  }
  // Copies the tail after the last match; nothing is left when a match ended the text.
  if (floor < chars.size()) out.append(text.substr(chars[floor].start));
  return out;
}

}  // namespace vorbellix::pipeline
