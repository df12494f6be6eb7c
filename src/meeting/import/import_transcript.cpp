// Conversations written out as text: subtitle cues, "[12:34] Speaker: text" transcripts, the header
// form, and "Speaker: text" lines.
#include <charconv>
#include <set>
#include <utility>

#include "core/regex.hpp"
#include "meeting/import/importer.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::importer {

namespace {

// Speaker given to text that names nobody, both for single lines and for text that stands before
// the first header.
constexpr std::string_view kThem = "Them";

// The time is optional, with or without brackets; the speaker starts with a letter and runs to at
// most 41 characters; white space and some text must follow the colon. "[12:34] Ann: hello" gives
// t "12:34", s "Ann" and x "hello", while "Ann:hello" does not match.
constexpr std::string_view kTranscriptLinePattern =
    R"(^(?:\[?(?P<t>\d{1,2}:\d{2}(?::\d{2})?)\]?\s*)?(?P<s>[\p{L}][\p{L}0-9 .'’()-]{0,40}):\s+(?P<x>\S.*)$)";
// The time must end the line and have white space before it, so a trimmed line that holds just
// "12:34" is no header.
constexpr std::string_view kHeaderPattern = R"(^(?P<speaker>.*?)\s+(?P<t>\d{1,2}:\d{2}(?::\d{2})?)\s*$)";

// The lines of a text: split at line feeds, one ending carriage return dropped, trimmed, empty
// ones skipped.
std::vector<std::string_view> import_text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  // `<=` lets a text that ends in a line feed make one last empty piece, which is skipped like
  // other empty lines.
  while (pos <= text.size()) {
    const auto nl = text.find('\n', pos);
    auto piece = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    piece = text::trim(piece);
    if (!piece.empty()) out.push_back(piece);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Reads a whole string as a number: one leading plus sign is dropped, and an empty string,
// leftover characters such as "12a" or a value past 64 bits give none.
std::optional<std::int64_t> import_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  if (s.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "12:34" or "1:02:03" folded as total × 60 + part, in milliseconds.
std::int64_t import_clock_ms(std::string_view t) {
  std::int64_t total = 0;
  std::size_t pos = 0;
  while (true) {
    const auto colon = t.find(':', pos);
    const auto part = t.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    // "1:02:03" folds to 1, then 62, then 3723, so 3,723,000 ms. A part that does not read is
    // passed over without the multiplication.
    if (auto v = import_decimal(part)) total = total * 60 + *v;
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return total * 1000;
}

// Chooses by the text of the pattern: any source other than the transcript line's gets the header
// pattern, so a third pattern needs its own branch here.
const core::regex::Pattern& import_pattern(std::string_view source) {
  // Two fixed patterns, compiled once; both are known to compile.
  static const auto line = core::regex::Pattern::compile(kTranscriptLinePattern).value();
  static const auto header = core::regex::Pattern::compile(kHeaderPattern).value();
  return source == kTranscriptLinePattern ? line : header;
}

// The named group as a view into `line`, which must outlive it. An unknown name and a group that
// took no part in the match, such as an absent time, both give an empty view.
std::string_view import_group(std::string_view line, const core::regex::Match& m, const core::regex::Pattern& p,
                              std::string_view name) {
  const auto n = p.group_number(name);
  if (!n || *n >= m.groups.size() || m.groups[*n].first == core::regex::kUnset) return {};
  return line.substr(m.groups[*n].first, m.groups[*n].second - m.groups[*n].first);
}

// One subtitle block's start, or none when its timing does not read.
std::optional<std::int64_t> cue_start_ms(std::string_view timing) {
  auto start = timing.substr(0, timing.find("-->"));
  start = text::trim(start);
  // A timing needs a fraction after "." or ",", so a line like "WEBVTT" ends here and its block
  // gives no cue.
  const auto sep = start.find_first_of(".,");
  if (sep == std::string_view::npos) return std::nullopt;
  std::vector<std::int64_t> numbers;
  const auto clock = start.substr(0, sep);
  std::size_t pos = 0;
  while (true) {
    const auto colon = clock.find(':', pos);
    if (auto v = import_decimal(clock.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos)))
      numbers.push_back(*v);
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  // Hours may be left out: "01:02.500" reads as 0, 1 and 2, which with the fraction makes 62,500
  // ms.
  if (numbers.size() == 2) numbers.insert(numbers.begin(), 0);
  if (numbers.size() != 3) return std::nullopt;
  // The digits after the separator count as milliseconds as they stand, without scaling by their
  // number.
  const auto fraction = import_decimal(start.substr(sep + 1));
  if (!fraction) return std::nullopt;
  // Each piece reads within 64 bits, their sum in milliseconds need not: such a cue has no start.
  std::int64_t ms = *fraction;
  constexpr std::int64_t kScale[] = {3'600'000, 60'000, 1000};
  for (std::size_t i = 0; i < 3; ++i) {
    std::int64_t part = 0;
    if (__builtin_mul_overflow(numbers[i], kScale[i], &part) || __builtin_add_overflow(ms, part, &ms)) return std::nullopt;
  }
  return ms;
}

// Tells a subtitle's cue number from its timing line; an empty line is not a number.
bool import_all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Counts runs of code points that are not white space, decoding UTF-8 so that white space beyond
// ASCII parts words too.
std::size_t import_word_count(std::string_view s) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = text::decode_at(s, i);
    const bool white = text::is_white_space(c.cp);
    if (!white && !in_word) ++words;
    in_word = !white;
    i += c.len;
  }
  return words;
}

}  // namespace

std::vector<ImportedLine> parse_speaker_lines(std::string_view text) {
  std::vector<ImportedLine> out;
  for (const auto line : import_text_lines(text)) {
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      const auto before = line.substr(0, colon);
      const auto after = text::trim(line.substr(colon + 1));
      // The first colon marks a speaker only after at most four words without a digit and with
      // text behind it. "Ann: hello" is Ann's, but "At 10:30 we start" has a digit before its
      // colon and stays whole as "Them"'s.
      if (!after.empty() && import_word_count(before) <= 4 &&
          before.find_first_of("0123456789") == std::string_view::npos) {
        out.push_back({std::string(text::trim(before)), 0, std::string(after)});
        continue;
      }
    }
    out.push_back({std::string(kThem), 0, std::string(line)});
  }
  return out;
}

std::vector<ImportedLine> parse_subtitle_cues(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  // Carriage returns go first, since blocks are parted by two line feeds in a row and "\r\n\r\n"
  // would not match.
  for (char c : text)
    if (c != '\r') clean.push_back(c);
  std::vector<ImportedLine> out;
  std::string_view rest = clean;
  while (true) {
    const auto gap = rest.find("\n\n");
    const auto block = rest.substr(0, gap);
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos <= block.size()) {
      const auto nl = block.find('\n', pos);
      lines.push_back(text::trim(block.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos)));
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    // Skips the cue number, and the empty line left at the front of a block when more than one
    // blank line parts two cues.
    std::size_t i = 0;
    while (i < lines.size() && (lines[i].empty() || import_all_digits(lines[i]))) ++i;
    if (i < lines.size()) {
      if (const auto start = cue_start_ms(lines[i])) {
        // The cue's lines are joined by spaces into one, so a sentence wrapped over two rows keeps
        // its speaker: "Ann: hello" and "there" become Ann's "hello there".
        std::string cue;
        for (std::size_t j = i + 1; j < lines.size(); ++j) {
          if (lines[j].empty()) continue;
          if (!cue.empty()) cue.push_back(' ');
          cue.append(lines[j]);
        }
        for (auto& line : parse_speaker_lines(cue)) {
          line.start_ms = *start;
          out.push_back(std::move(line));
        }
      }
    }
    if (gap == std::string_view::npos) break;
    rest.remove_prefix(gap + 2);
  }
  return out;
}

// Tries the strictest reading first: timed or named lines, then the header form, then plain text.
ImportContent parse_plain_transcript(std::string_view text) {
  const auto header_lines = importer::parse_speaker_header(text);
  const auto lines = import_text_lines(text);
  const auto& pattern = import_pattern(kTranscriptLinePattern);
  std::vector<ImportedLine> matched;
  for (const auto line : lines) {
    const auto m = pattern.find(line);
    if (!m) continue;
    const auto t = import_group(line, *m, pattern, "t");
    matched.push_back({std::string(text::trim(import_group(line, *m, pattern, "s"))), t.empty() ? 0 : import_clock_ms(t),
                       std::string(text::trim(import_group(line, *m, pattern, "x")))});
  }
  // At least three lines, and six in ten of them, must match: 3 of 5 passes (30 >= 30), 2 of 4
  // does not (20 < 24). Lines that did not match are dropped from the result.
  if (lines.size() >= 3 && 10 * matched.size() >= 6 * lines.size()) return Lines{std::move(matched)};
  std::set<std::pair<std::string, std::int64_t>> pairs;
  bool timed = false;
  for (const auto& l : header_lines) {
    pairs.emplace(l.speaker, l.start_ms);
    timed = timed || l.start_ms >= 1;
  }
  // Text without headers yields the single pair "Them" at 0, so two different pairs and one time
  // above zero are asked for before the header form is accepted.
  if (pairs.size() >= 2 && timed) return Lines{header_lines};
  return Text{std::string(text::trim(text))};
}

}  // namespace vorbellix::meeting::importer

namespace vorbellix::meeting::importer {

std::vector<importer::ImportedLine> parse_speaker_header(std::string_view text) {
  const auto& pattern = importer::import_pattern(importer::kHeaderPattern);
  std::vector<importer::ImportedLine> out;
  // Speaker and time carry over from the last header to each line below it, until the next header
  // replaces both.
  std::string speaker(importer::kThem);
  std::int64_t start = 0;
  for (const auto line : importer::import_text_lines(text)) {
    if (const auto m = pattern.find(line)) {
      start = importer::import_clock_ms(importer::import_group(line, *m, pattern, "t"));
      const auto name = text::trim(importer::import_group(line, *m, pattern, "speaker"));
      speaker = name.empty() ? std::string(importer::kThem) : std::string(name);
      continue;
    }
    out.push_back({speaker, start, std::string(line)});
  }
  return out;
}

}  // namespace vorbellix::meeting::importer
