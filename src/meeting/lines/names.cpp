/*
 * Compares and cleans people's names by cutting them into words and working on those.
 * name_matches_any is the loose yes-or-no test, and invitee_names uses it to drop left-out people.
 * unique_name_match and unique_sound_match instead pick one list entry through unique_entry, which
 * refuses to choose between two candidates. The remaining functions handle speaker labels:
 * collecting them, reading them from prompt lines, dropping clashing renames and replacing them in
 * text. All of them depend on their arguments alone.
 */
#include "meeting/lines/names.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "text/words.hpp"

namespace vorbellix::meeting::lines {

namespace {

bool is_name_char(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

// One word matches another when equal, or when one is a single character the other begins with.
bool words_match(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Single means one decoded character, not one byte, so "é" also counts as an initial.
  const bool a_single = !a.empty() && text::decode_at(a, 0).len == a.size();
  const bool b_single = !b.empty() && text::decode_at(b, 0).len == b.size();
  return (a_single && b.starts_with(a)) || (b_single && a.starts_with(b));
}

std::string joined(std::span<const std::string> words) {
  std::string out;
  for (const auto& w : words) out += w;
  return out;
}

bool is_vowel(char32_t c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || c == 'y'; }

// W's first word equals E's (or sounds the same, by `same_first`), E has at least as many words,
// and each further word of W begins E's word at its place.
template <class SameFirst>
bool prefix_words_match(const std::vector<std::string>& w, const std::vector<std::string>& e, SameFirst same_first) {
  // Reads w[0], so callers return early on a name without words. The words "anna", "k" fit "anna",
  // "kowalska", and "anna" alone fits it too; a one-word entry never does.
  if (e.size() < 2 || e.size() < w.size() || !same_first(w[0], e[0])) return false;
  for (std::size_t i = 1; i < w.size(); ++i)
    if (!e[i].starts_with(w[i])) return false;
  return true;
}

template <class Matches>
std::optional<std::string> unique_entry(std::span<const std::string> names, Matches matches) {
  std::optional<std::string> found;
  for (const std::string& entry : names) {
    if (!matches(entry)) continue;
    // A second match ends the search with none, even when both entries are the same text, so a
    // repeated entry cannot be found.
    if (found) return std::nullopt;
    found = entry;
  }
  return found;
}

}  // namespace

std::string first_letter(std::string_view word) {
  if (word.empty()) return {};
  return std::string(word.substr(0, text::decode_at(word, 0).len));
}

std::vector<std::string> name_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && text::is_white_space(text::decode_at(text, pos).cp)) pos += text::decode_at(text, pos).len;
    const std::size_t start = pos;
    while (pos < text.size() && !text::is_white_space(text::decode_at(text, pos).cp)) pos += text::decode_at(text, pos).len;
    // Only the edges are stripped; marks inside stay, so "(Anna-Maria)," becomes "anna-maria". A
    // piece of punctuation alone shrinks to nothing and is dropped.
    std::string_view piece = text.substr(start, pos - start);
    while (!piece.empty() && !is_name_char(text::decode_at(piece, 0).cp)) piece.remove_prefix(text::decode_at(piece, 0).len);
    while (!piece.empty() && !is_name_char(text::last_char(piece).cp)) piece.remove_suffix(text::last_char(piece).len);
    if (!piece.empty()) words.push_back(text::lowercase_full_mapping(piece));
  }
  return words;
}

std::string sound_key(std::string_view word) {
  std::string letters;
  for (const char32_t c : text::to_u32(word))
    if (text::is_alphabetic(c)) text::append_utf8(letters, c);
  letters = text::lowercase_full_mapping(letters);
  text::replace_all(letters, "ck", "k");
  text::replace_all(letters, "ph", "f");
  const std::u32string s = text::to_u32(letters);
  std::u32string key;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t c = s[i];
    const bool has_next = i + 1 < s.size();
    if (c == 'c') {
      // A "c" stays only before e, i or y and otherwise becomes "k", so Marc and Mark share a key.
      const bool soft = has_next && (s[i + 1] == 'e' || s[i + 1] == 'i' || s[i + 1] == 'y');
      key += soft ? U'c' : U'k';
    } else if (c == 'h' && i > 0 && is_vowel(s[i - 1]) && (!has_next || !is_vowel(s[i + 1]))) {
      continue;
    } else {
      key += c;
    }
  }
  // The "ie" and "ey" endings must be settled before the final "e" is dropped below, or "kathie"
  // could not reach "kathi".
  if (key.size() > 2 && (key.ends_with(U"ie") || key.ends_with(U"ey"))) {
    key.resize(key.size() - 2);
    key += U'i';
  } else if (key.size() >= 2 && key.back() == U'y') {
    key.back() = U'i';
  }
  // Drops a final "e" after a consonant, while Zoe keeps hers. Philippe has become "filippe" by
  // now, turns into "filipp" here and into "filip" once doubled letters are squeezed, the same key
  // as Filip.
  if (key.size() >= 3 && key.back() == U'e' && !is_vowel(key[key.size() - 2])) key.pop_back();
  std::u32string squeezed;
  for (const char32_t c : key)
    if (squeezed.empty() || squeezed.back() != c) squeezed += c;
  return text::to_utf8(squeezed);
}

bool name_matches_any(std::string_view name, std::span<const std::string> names) {
  const std::vector<std::string> w = text::word_list(name);
  if (w.empty()) return false;
  const std::string all = joined(w);
  const std::string initial_last = first_letter(w.front()) + w.back();
  const std::string first_initial = w.front() + first_letter(w.back());
  for (const std::string& entry : names) {
    const std::vector<std::string> e = text::word_list(entry);
    if (e.empty()) continue;
    // Words are compared in pairs only when both names have equally many, so "Maria" does not
    // match "Maria Lopez".
    if (e.size() == w.size()) {
      bool all_match = true;
      for (std::size_t i = 0; i < w.size() && all_match; ++i) all_match = words_match(w[i], e[i]);
      if (all_match) return true;
    }
    if (w.size() > 1) {
      const std::string e_joined = joined(e);
      // The minimum of 4 characters keeps very short joined forms from matching by chance: for "Jo
      // Li" the entry "jli" is refused, "joli" is accepted.
      if (text::char_count(e_joined) >= 4 && (e_joined == all || e_joined == initial_last || e_joined == first_initial))
        return true;
    }
  }
  return false;
}

std::optional<std::string> unique_name_match(std::string_view name, std::span<const std::string> names) {
  const std::vector<std::string> w = name_words(name);
  if (w.empty()) return std::nullopt;
  return unique_entry(names, [&](const std::string& entry) {
    const std::vector<std::string> e = name_words(entry);
    if (e.empty()) return false;
    // An exact match has no precedence: with "Anna" and "Anna Kowalska" both listed, the name
    // "Anna" fits the two of them and the result is none.
    if (e == w) return true;
    // A one-word entry can stand for a longer name as "mlopez" or "marialopez"; the "marial" form
    // that name_matches_any takes is not tried here.
    if (e.size() == 1 && w.size() >= 2) return e[0] == first_letter(w.front()) + w.back() || e[0] == joined(w);
    return prefix_words_match(w, e, [](const std::string& a, const std::string& b) { return a == b; });
  });
}

std::optional<std::string> unique_sound_match(std::string_view name, std::span<const std::string> names) {
  const std::vector<std::string> w = name_words(name);
  if (w.empty()) return std::nullopt;
  const std::string key = sound_key(w.front());
  return unique_entry(names, [&](const std::string& entry) {
    const std::vector<std::string> e = name_words(entry);
    // Only the first word is compared by sound; later words must still begin the entry's words
    // letter by letter, so "Cathy L" finds "Kathie Lopez".
    return prefix_words_match(w, e, [&](const std::string&, const std::string& b) { return sound_key(b) == key; });
  });
}

std::vector<std::string> invitee_names(std::span<const std::string> attendees, std::span<const std::string> leave_out) {
  std::vector<std::string> kept;
  for (const std::string& raw : attendees) {
    const std::string_view trimmed = text::trim(raw);
    std::string name;
    if (const auto at = trimmed.find('@'); at != std::string_view::npos) {
      const std::string_view local = trimmed.substr(0, at);
      std::size_t start = 0;
      // Runs one step past the end so that the last piece is flushed as well. "maria.lopez" gives
      // two pieces joined by a space, and doubled separators give empty pieces that are skipped.
      for (std::size_t i = 0; i <= local.size(); ++i) {
        if (i < local.size() && local[i] != '+' && local[i] != '-' && local[i] != '.' && local[i] != '_') continue;
        const std::string_view piece = local.substr(start, i - start);
        start = i + 1;
        if (piece.empty()) continue;
        if (!name.empty()) name += ' ';
        name += text::capitalize_first(piece, false);
      }
    } else {
      name = std::string(trimmed);
    }
    // The left-out names are tried against both the derived name and the raw text. An address with
    // nothing before the "@" yields an empty name and is dropped.
    if (name.empty() || name_matches_any(name, leave_out) || name_matches_any(raw, leave_out)) continue;
    // The first spelling is kept; later ones that differ only in ASCII case are repeats.
    if (std::ranges::any_of(kept, [&](const std::string& k) { return core::ascii::equal_ignoring_case(k, name); })) continue;
    kept.push_back(std::move(name));
  }
  return kept;
}

std::vector<std::string> numbered_speakers(std::span<const store::Segment> segments) {
  std::vector<std::string> labels;
  for (const store::Segment& s : segments) {
    const std::string_view sp = s.speaker;
    // The size test is needed because all_of is true for an empty rest, which would let a bare
    // "Speaker " through.
    if (!sp.starts_with("Speaker ") || sp.size() == 8) continue;
    if (!std::ranges::all_of(sp.substr(8), [](char c) { return c >= '0' && c <= '9'; })) continue;
    labels.emplace_back(sp);
  }
  // unique removes only neighbouring repeats, so the sort has to come first. Byte order puts
  // "Speaker 10" before "Speaker 2".
  std::ranges::sort(labels);
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

std::vector<std::pair<std::string, std::string>> line_speakers(std::span<const std::string> lines) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& line : lines) {
    const auto close = line.find("] ");
    if (close == std::string::npos) continue;
    // Searching after the bracket skips colons in the time, and the first ": " ends the speaker:
    // "[00:01] Anna: ok: fine" gives "Anna" and "ok: fine".
    const auto colon = line.find(": ", close + 2);
    if (colon == std::string::npos) continue;
    out.emplace_back(line.substr(close + 2, colon - close - 2), line.substr(colon + 2));
  }
  return out;
}

std::vector<SpeakerRename> unambiguous_renames(std::span<const SpeakerRename> renames) {
  std::vector<SpeakerRename> kept;
  for (const SpeakerRename& r : renames) {
    const auto same = std::ranges::count_if(renames, [&](const SpeakerRename& o) { return core::ascii::equal_ignoring_case(o.name, r.name); });
    // Each rename counts itself, so 1 means no other has the name. When two labels claim one name,
    // both renames go, not just the later one.
    if (same == 1) kept.push_back(r);
  }
  return kept;
}

std::string replace_speaker_labels(std::string_view text, std::span<const SpeakerRename> renames) {
  std::string current(text);
  for (const SpeakerRename& r : renames) {
    // An empty label would be found at the same position again and again, and the loop below would
    // never end.
    if (r.label.empty()) continue;
    std::string out;
    std::size_t pos = 0;
    while (true) {
      const auto at = current.find(r.label, pos);
      if (at == std::string::npos) break;
      const std::size_t after = at + r.label.size();
      // Keeps "Speaker 1" from being replaced inside "Speaker 12".
      const bool digit_follows = after < current.size() && current[after] >= '0' && current[after] <= '9';
      out.append(current, pos, at - pos);
      out += digit_follows ? r.label : r.name;
      pos = after;
    }
    out.append(current, pos);
    // The next rename works on this result, so it also sees names put in by earlier ones, and the
    // order of the renames matters.
    current = std::move(out);
  }
  return current;
}

}  // namespace vorbellix::meeting::lines
