// What one translation call sends to the model and how its answer is read.
#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "meeting/translate/translate.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::translate {

namespace {

// The context stands last, right after its heading, so batch_prompt can put its sentence in front
// of that heading.
constexpr std::string_view kTemplate =
    "You translate one line of a live meeting transcript into {language}.\n"
    "Rules: translate meaning for meaning into natural spoken {language}; keep names, numbers, product terms and code as they "
    "are; keep the speaker's register; drop only pure filler sounds (uh, um); do not summarise, answer, comment or add "
    "anything; if the line is already in {language}, return it unchanged. Output only the translated line, no quotes, no "
    "labels.\n"
    "Context (previous lines, do not translate or repeat them):\n"
    "{context}";
constexpr std::string_view kBatchSentence =
    "This time the message holds several numbered lines. Translate each one on its own and answer with the same numbers, one "
    "line each, in the same order.";
// Must equal the heading inside kTemplate character for character; otherwise batch_prompt finds no
// place for its sentence and returns the one-line prompt.
constexpr std::string_view kContextHeading = "Context (previous lines, do not translate or repeat them):";

// The search resumes behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. `from` must not be empty, as an empty string matches at every position and
// the loop would not end.
std::string translate_replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// The views point into `answer`, which must outlive them. The loop ends by the break at the last
// line, so an empty answer gives one empty line and "a\n" gives "a" and an empty one.
std::vector<std::string_view> answer_lines(std::string_view answer) {
  std::vector<std::string_view> out;
  std::size_t begin = 0;
  while (begin <= answer.size()) {
    std::size_t end = answer.find('\n', begin);
    if (end == std::string_view::npos) end = answer.size();
    std::string_view line = answer.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == answer.size()) break;
    begin = end + 1;
  }
  return out;
}

// Gives the text inside one enclosing pair of quotes, or an empty view when the text should stay
// as it is. Quotes within the inner text rule it out: "Yes" and "no" starts and ends with a quote,
// yet these are two quotations. The length check keeps a lone quote from counting as both ends.
std::string_view trim_quotes(std::string_view text, std::string_view open, std::string_view close) {
  if (text.size() < open.size() + close.size() || !text.starts_with(open) || !text.ends_with(close)) return {};
  const std::string_view inner = text.substr(open.size(), text.size() - open.size() - close.size());
  if (text::trim(inner).empty() || inner.find(open) != std::string_view::npos || inner.find(close) != std::string_view::npos)
    return {};
  return text::trim(inner);
}

std::uint32_t saturating_u32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(v);
}

}  // namespace

// Collects characters into a piece and flushes it at each white space. An empty piece is not
// flushed, so runs of white space shrink to one space and those at either end vanish.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    out += piece;
    piece.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = text::decode_at(text, i);
    // At least one byte is taken each time, so the loop moves on even if the decoder reports a
    // length of zero.
    const std::size_t len = std::max<std::size_t>(ch.len, 1);
    if (text::is_white_space(ch.cp)) flush();
    else piece.append(text.substr(i, len));
    i += len;
  }
  flush();
  return out;
}

std::string translation_prompt(std::string_view language_name, std::span<const ContextLine> context) {
  std::string context_text;
  for (const ContextLine& c : context) {
    if (!context_text.empty()) context_text += '\n';
    // Collapsing keeps each context entry on one line, as a line feed inside the speech would look
    // like the start of another entry.
    context_text += fmt::format("{}: {}", collapse_white_space(c.speaker), collapse_white_space(c.text));
  }
  // The language goes in first, so a "{language}" inside the context stays as it was said.
  std::string text = translate_replace_all(std::string(kTemplate), "{language}", language_name);
  return translate_replace_all(std::move(text), "{context}", context_text);
}

std::string batch_prompt(std::string_view language_name, std::span<const ContextLine> context) {
  std::string text = translation_prompt(language_name, context);
  // The first match is the template's heading, which comes before the context, so a context line
  // that repeats the heading is left alone.
  if (const auto at = text.find(kContextHeading); at != std::string::npos)
    text.replace(at, kContextHeading.size(), fmt::format("{}\n{}", kBatchSentence, kContextHeading));
  return text;
}

// Numbers start at 1, as read_numbered_answer expects, and collapsing keeps each numbered line
// whole. A single line goes without a number.
std::string user_text(std::span<const std::string> lines) {
  if (lines.size() == 1) return collapse_white_space(lines.front());
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += fmt::format("{}. {}", i + 1, collapse_white_space(lines[i]));
  }
  return out;
}

// Counts characters, not bytes: a text of 5 characters gives 3 halves and 16 + 4 × 3 = 28 tokens.
std::uint32_t max_tokens_for(std::string_view user) {
  const std::uint64_t chars = std::min<std::uint64_t>(text::char_count(user), std::numeric_limits<std::uint32_t>::max());
  const std::uint32_t halves = saturating_u32(chars / 2 + chars % 2);
  return saturating_u32(16ULL + std::uint64_t{saturating_u32(4ULL * halves)});
}

// A negative deadline counts as 0, and a part of a millisecond is dropped: 1'999'999 ns gives 1.
std::uint64_t deadline_to_ms(std::chrono::nanoseconds deadline) {
  const auto ns = std::max<std::int64_t>(0, deadline.count());
  return static_cast<std::uint64_t>(ns / 1'000'000);
}

llm::CompletionRequest translation_request(std::string_view model, std::string_view language_name,
                                           std::span<const ContextLine> context, std::span<const std::string> lines,
                                           std::chrono::nanoseconds deadline) {
  llm::CompletionRequest r;
  r.model = std::string(model);
  // Switches on the same count as user_text, so numbered lines come with the batch sentence and a
  // single line does not.
  r.system = lines.size() > 1 ? batch_prompt(language_name, context) : translation_prompt(language_name, context);
  r.user = user_text(lines);
  r.max_tokens = max_tokens_for(r.user);
  r.temperature = 0.1f;
  r.timeout_ms = deadline_to_ms(deadline);
  return r;
}

std::string clean_answer(std::string_view answer) {
  std::string joined;
  for (std::string_view line : answer_lines(answer)) {
    // The whole line goes, including text behind the backquotes, so an answer consisting only of
    // such lines comes out empty.
    if (text::trim_start(line).starts_with("```")) continue;
    if (!joined.empty()) joined += ' ';
    joined += line;
  }
  std::string text = collapse_white_space(joined);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kQuotes{{
      {"\"", "\""},
      {"\u201C", "\u201D"},
      {"\u00AB", "\u00BB"},
      {"\u300C", "\u300D"},
  }};
  // At most one pair is removed, the first in the list that encloses the text.
  for (const auto& [open, close] : kQuotes) {
    if (const std::string_view inner = trim_quotes(text, open, close); !inner.empty()) return std::string(inner);
  }
  return text;
}

// Answers are matched to lines by position, so a doubt about one rejects them all. For two lines,
// "1. Guten\nTag\n2) Danke" gives "Guten Tag" and "Danke": a line without a number continues the
// answer before it.
std::optional<std::vector<std::string>> read_numbered_answer(std::string_view answer, std::size_t lines) {
  std::vector<std::string> got;
  for (std::string_view raw : answer_lines(answer)) {
    const std::string_view line = text::trim(raw);
    if (line.empty()) continue;
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    bool numbered = digits > 0 && digits < line.size() && (line[digits] == ')' || line[digits] == '.');
    std::uint64_t number = 0;
    if (numbered) {
      for (std::size_t i = 0; i < digits && numbered; ++i) {
        const std::uint64_t d = static_cast<std::uint64_t>(line[i] - '0');
        // A number too large for 64 bits makes the line ordinary text; wrapping around could turn
        // it into the number expected next.
        if (number > (std::numeric_limits<std::uint64_t>::max() - d) / 10) numbered = false;
        else number = number * 10 + d;
      }
    }
    if (numbered) {
      // A skipped, repeated or reordered number would put a translation under the wrong line.
      if (number != got.size() + 1) return std::nullopt;
      // May be empty for now, because the text can follow on the next line: "1.\nHallo" ends up as
      // "Hallo".
      got.emplace_back(text::trim(line.substr(digits + 1)));
      continue;
    }
    // Text before the first number, such as an introduction, has no answer to join.
    if (got.empty()) return std::nullopt;
    got.back() += ' ';
    got.back() += line;
  }
  if (got.size() != lines) return std::nullopt;
  for (std::string& a : got) {
    if (a.empty()) return std::nullopt;
    a = clean_answer(a);
    // An answer that tidies away to nothing (a lone code fence) is no translation either.
    if (a.empty()) return std::nullopt;
  }
  return got;
}

}  // namespace vorbellix::meeting::translate
