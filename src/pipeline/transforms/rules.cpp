/*
 * Runs a transform's rule steps over a text, feeding each successful result into the next step.
 * apply_steps derives one byte limit from the text it was given and passes it with the pattern
 * cache to run_step, which picks the handler for the step's type. A step yields a new string or an
 * error message, and a failed one leaves the current text as it was. Replace steps that need a
 * pattern get it from RulePatterns, while title and sentence case work on alternating runs of word
 * and other characters.
 */
#include "pipeline/transforms/rules.hpp"

#include <expected>
#include <list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/regex.hpp"
#include "core/try.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/sentence_ends.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::pipeline::transforms::rules {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::pipeline::transforms::rules";

// How far a run of steps may grow its text beyond the text it was given. A replace step whose
// template repeats the match doubles the text, so a few such steps in a row would otherwise turn
// one word into gigabytes.
constexpr std::size_t kMaxGrowthBytes = 1u << 20;

using text::decode_at;
using text::Utf8Char;
using settings::CaseMode;
using settings::LinesMode;
using settings::Step;

// Puts a backslash before each character listed in kSpecial, so that a literal can be searched as
// a pattern: "a.b" becomes "a\.b" and no longer matches "axb".
std::string escape_literal(std::string_view find) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$#&-~";
  std::string out;
  for (char c : find) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Expands "$0", "$1", "$name", "${name}" and "$$" in a replacement template.
void expand_template(std::string& out, std::string_view with, const core::regex::Pattern& re,
                     const core::regex::Match& m, std::string_view text) {
  // An unknown group, a group that took no part in the match and a number of ten or more digits
  // all give empty text. Nine digits at most keep std::stoul in range, since 999999999 fits even a
  // 32-bit unsigned long.
  const auto group_text = [&](std::string_view ref) -> std::string_view {
    std::optional<std::size_t> n;
    if (!ref.empty() && std::all_of(ref.begin(), ref.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      n = ref.size() <= 9 ? std::optional<std::size_t>(std::stoul(std::string(ref))) : std::nullopt;
    } else {
      n = re.group_number(ref);
    }
    if (!n || *n >= m.groups.size() || m.groups[*n].first == core::regex::kUnset) return {};
    return text.substr(m.groups[*n].first, m.groups[*n].second - m.groups[*n].first);
  };
  for (std::size_t k = 0; k < with.size();) {
    if (with[k] != '$' || k + 1 >= with.size()) {
      out += with[k++];
      continue;
    }
    if (with[k + 1] == '$') {
      out += '$';
      k += 2;
      continue;
    }
    if (with[k + 1] == '{') {
      const std::size_t close = with.find('}', k + 2);
      if (close != std::string_view::npos) {
        out += group_text(with.substr(k + 2, close - k - 2));
        k = close + 1;
        continue;
      }
      out += with[k++];
      continue;
    }
    // The longest run of name characters is the reference, so "$1st" asks for a group named "1st"
    // and not for group 1; "${1}st" separates them.
    std::size_t end = k + 1;
    while (end < with.size() && is_name_char(with[end])) ++end;
    if (end == k + 1) {
      out += with[k++];
      continue;
    }
    out += group_text(with.substr(k + 1, end - k - 1));
    k = end;
  }
}

std::string too_long(std::size_t limit) { return fmt::format("its result would be longer than {} bytes", limit); }

// Copies the text between matches and puts the replacement in place of each match, without
// searching what it has inserted. Plain case-sensitive finds need no pattern; the others go
// through the cache. The size is checked as the result grows, so a run past the limit stops early
// with an error.
std::expected<std::string, std::string> replace(const Step::Replace& r, std::string_view text, std::size_t limit,
                                                RulePatterns& patterns) {
  if (r.find.empty()) return std::unexpected(std::string("a replace step has nothing to find"));
  std::string out;
  if (!r.regex && !r.case_insensitive) {
    std::size_t pos = 0;
    // Continues behind the whole hit, so hits never overlap: replacing "aa" by "b" in "aaa" gives
    // "ba".
    for (std::size_t hit; (hit = text.find(r.find, pos)) != std::string_view::npos; pos = hit + r.find.size()) {
      out.append(text.substr(pos, hit - pos));
      out += r.with;
      if (out.size() > limit) return std::unexpected(too_long(limit));
    }
    out.append(text.substr(pos));
    if (out.size() > limit) return std::unexpected(too_long(limit));
    return out;
  }
  const std::string pattern = r.regex ? r.find : escape_literal(r.find);
  const auto re = VX_TRY(patterns.get(pattern, r.case_insensitive));
  const bool literal_with = r.with.find('$') == std::string::npos;
  out.reserve(text.size());
  std::size_t pos = 0;
  std::size_t search = 0;
  // The end position is searched too, so a pattern such as "$" that takes no characters can still
  // match there, and an empty text gets one try.
  while (search <= text.size()) {
    const auto m = re.find(text, search);
    if (!m) break;
    const auto [from, to] = m->groups[0];
    out.append(text.substr(pos, from - pos));
    if (literal_with) {
      out += r.with;
    } else {
      expand_template(out, r.with, re, *m, text);
    }
    pos = to;
    if (to == from) {
      // An empty match: step over one character so the scan always advances.
      if (to >= text.size()) break;
      // Copies a whole UTF-8 character, not just one byte of it. With "x*" replaced by "-", "abc"
      // becomes "-a-b-c-".
      const std::size_t len = decode_at(text, to).len;
      out.append(text.substr(to, len));
      pos = to + len;
    }
    search = pos;
    if (out.size() > limit) return std::unexpected(too_long(limit));
  }
  if (pos < text.size()) out.append(text.substr(pos));
  // Needed again because the loop can break before its own check and the tail may just have been
  // added.
  if (out.size() > limit) return std::unexpected(too_long(limit));
  return out;
}

// Both apostrophes count as word characters, so "don't" is one run and title case gives "Don't",
// not "Don'T".
bool is_word_run_char(char32_t c) {
  return text::is_alphabetic(c) || text::is_numeric(c) || c == '\'' || c == '_' || c == 0x2019;
}

struct Run {
  bool word;
  std::string_view text;
};

// Calls `visit` with each run of word characters and each run of the others, in order.
template <class Visit>
void for_each_run(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  bool word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_at(text, pos);
    const bool w = is_word_run_char(c.cp);
    // At the first character `word` has no meaning yet, and the test pos > start keeps an empty
    // run from being visited. "Hi, you" is visited as "Hi", ", " and "you".
    if (pos > start && w != word) {
      visit(Run{word, text.substr(start, pos - start)});
      start = pos;
    }
    word = w;
    pos += c.len;
  }
  if (start < text.size()) visit(Run{word, text.substr(start)});
}

bool holds_uppercase(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const Utf8Char c = decode_at(s, pos);
    if (text::is_uppercase(c.cp)) return true;
    pos += c.len;
  }
  return false;
}

bool ends_sentence(std::string_view other) {
  for (std::size_t pos = 0; pos < other.size();) {
    const Utf8Char c = decode_at(other, pos);
    if (text::is_sentence_end(c.cp, text::SentenceEnd::sentence_case)) return true;
    pos += c.len;
  }
  return false;
}

std::string change_case(CaseMode mode, std::string_view text) {
  // Decided once on the whole text, so a word without such a letter is cased by the same rule as
  // its neighbours.
  const bool turkic = text::has_turkic_letter(text);
  switch (mode) {
    case CaseMode::Upper:
      return text::uppercase_text(text, turkic);
    case CaseMode::Lower:
      return text::lowercase_text(text, turkic);
    case CaseMode::Title:
    case CaseMode::Sentence: {
      std::string out;
      out.reserve(text.size());
      bool start = true;
      for_each_run(text, [&](const Run& run) {
        if (!run.word) {
          out += run.text;
          if (ends_sentence(run.text)) start = true;
          return;
        }
        // A word that already holds a capital is left alone but still uses up the sentence start:
        // "hello. eBook is new" becomes "Hello. eBook is new" in sentence case.
        const bool capitalise = (mode == CaseMode::Title || start) && !holds_uppercase(run.text);
        if (capitalise) {
          out += text::capitalize_first(run.text, turkic);
        } else {
          out += run.text;
        }
        start = false;
      });
      return out;
    }
  }
  return std::string(text);
}

std::string join(const std::vector<std::string_view>& parts, std::string_view with) {
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += with;
    out += parts[k];
  }
  return out;
}

// Pieces and lines are trimmed and empty ones dropped before the layout, so numbering has no gaps:
// "milk", an empty line and "eggs" become "1. milk" and "2. eggs". Splitting "a; b;;c" on ";"
// gives three lines: a, b and c.
std::string lay_lines(const LinesMode& mode, std::string_view text) {
  if (mode.kind == LinesMode::Kind::SplitOn) {
    // An empty separator would be found at the same position again and again, so the loop below
    // would never end.
    if (mode.split_on.empty()) return std::string(text);
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    while (true) {
      const std::size_t hit = text.find(mode.split_on, pos);
      const std::string_view piece = text::trim(text.substr(pos, hit == std::string_view::npos ? text.npos : hit - pos));
      if (!piece.empty()) pieces.push_back(piece);
      if (hit == std::string_view::npos) break;
      pos = hit + mode.split_on.size();
    }
    return join(pieces, "\n");
  }
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  std::string out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    switch (mode.kind) {
      case LinesMode::Kind::Bullets:
        if (k > 0) out += '\n';
        out += "- ";
        break;
      case LinesMode::Kind::Numbered:
        if (k > 0) out += '\n';
        out += std::to_string(k + 1) + ". ";
        break;
      default:
        if (k > 0) out += ' ';
        break;
    }
    out += lines[k];
  }
  return out;
}

// Case and line steps grow a text by a small factor at most, so their result is measured once made.
std::expected<std::string, std::string> run_step(const Step& step, std::string_view text, std::size_t limit,
                                                 RulePatterns& patterns) {
  auto made = std::visit(
      [text, limit, &patterns](const auto& op) -> std::expected<std::string, std::string> {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, Step::Replace>) {
          return replace(op, text, limit, patterns);
        } else if constexpr (std::is_same_v<T, Step::Case>) {
          return change_case(op.mode, text);
        } else if constexpr (std::is_same_v<T, Step::Wrap>) {
          if (op.prefix.size() + text.size() + op.suffix.size() > limit) return std::unexpected(too_long(limit));
          return op.prefix + std::string(text) + op.suffix;
        } else if constexpr (std::is_same_v<T, Step::Lines>) {
          return lay_lines(op.mode, text);
        } else {
          // A type without a branch above ends up here and is trimmed, so a new kind of step needs
          // its own branch.
          return std::string(text::trim(text));
        }
      },
      step.op);
  if (made && made->size() > limit) return std::unexpected(too_long(limit));
  return made;
}

}  // namespace

// Looks up pattern and caseless flag together, in a list ordered from most to least recently used.
// The lock is held while compiling too, so threads asking for the same new pattern compile it
// once. A failed compile is not stored and is tried again at the next call.
std::expected<core::regex::Pattern, std::string> RulePatterns::get(const std::string& pattern, bool caseless) {
  std::lock_guard<std::mutex> l(m_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->pattern == pattern && it->caseless == caseless) {
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().compiled;
    }
  }
  auto compiled = core::regex::Pattern::compile(pattern, {.caseless = caseless});
  if (!compiled) return compiled;
  entries_.push_front({pattern, caseless, *compiled});
  // A 65th entry pushes out the one unused for longest.
  if (entries_.size() > kKept) entries_.pop_back();
  return compiled;
}

std::string apply_steps(std::span<const settings::Step> steps, std::string_view text, RulePatterns& patterns) {
  std::string current(text);
  // Fixed from the original text, not from each step's input, or the allowance would add up from
  // step to step. A 1024-byte text has a limit of 1049600 bytes: a step that doubles it can run
  // ten times, to 1048576 bytes, and the eleventh is skipped.
  const std::size_t limit = text.size() + kMaxGrowthBytes;
  for (const Step& step : steps) {
    auto next = run_step(step, current, limit, patterns);
    if (next) {
      current = std::move(*next);
    } else {
      core::log::warn(kTarget, "a transform step was skipped: {}", next.error());
    }
  }
  return current;
}

}  // namespace vorbellix::pipeline::transforms::rules
