/*
 * Turns stored transcript rows into speaker turns and printable lines. Rows travel as pointers
 * into the caller's span: row_refs collects them, merge_rows groups neighbours, and chunk_group
 * cuts each group into turns that are copies. compact_rows then goes over those turns and bridges
 * short interjections. No state is kept between calls, and a row is compared only with the group
 * just before it, so rows have to arrive in time order.
 */
#include "meeting/lines/transcript_lines.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "text/words.hpp"

namespace vorbellix::meeting::lines {

namespace {

constexpr std::u32string_view kClosing = U"\"')»」’”";
constexpr std::u32string_view kSentenceMarks = U".!?…。！？؟";

void append_joined(std::string& text, std::string_view added) {
  text.resize(text::trim_end(text).size());
  text += ' ';
  text += text::trim_start(added);
}

bool is_mark_row(const store::Segment& s) { return s.speaker == kMarkSpeaker; }

// The gap counts from the latest end in the group, so an overlapping row has a negative gap and
// joins. Nothing joins a mark either, because an equal speaker would make the next row a mark too.
bool joins_group(const store::Segment& last, std::int64_t group_end, const store::Segment& next) {
  return next.speaker == last.speaker && !is_mark_row(next) && next.source == last.source &&
         next.start_ms - group_end <= kJoinGapMs;
}

// Every field except the text and the end time comes from the first row, so the rows must not be
// empty.
store::Segment build_turn(std::span<const store::Segment* const> rows) {
  store::Segment turn = *rows.front();
  for (std::size_t i = 1; i < rows.size(); ++i) {
    append_joined(turn.text, rows[i]->text);
    turn.end_ms = std::max(turn.end_ms, rows[i]->end_ms);
  }
  return turn;
}

// Cuts one group of rows into chunks of at most the turn span and appends their turns.
void chunk_group(std::span<const store::Segment* const> group, std::vector<store::Segment>& out) {
  std::size_t open = 0;
  while (open < group.size()) {
    const std::int64_t first_start = group[open]->start_ms;
    std::size_t last = open;
    while (last + 1 < group.size() && group[last + 1]->end_ms - first_start <= kTurnSpanMs) ++last;
    std::size_t cut = last;
    // Only a chunk that leaves rows over looks back for a sentence end. With row ends at 10, 20,
    // 28 and 35 s after the start and a sentence ending only in the second row, the cut falls
    // after 20 s and the third row opens the next chunk. Without a sentence end the cut stays
    // after the last row that fits.
    if (last + 1 < group.size()) {
      for (std::size_t i = last + 1; i-- > open;) {
        if (ends_sentence(group[i]->text)) {
          cut = i;
          break;
        }
      }
    }
    out.push_back(build_turn(group.subspan(open, cut - open + 1)));
    open = cut + 1;
  }
}

std::vector<store::Segment> merge_rows(std::span<const store::Segment* const> rows) {
  std::vector<store::Segment> turns;
  std::vector<const store::Segment*> group;
  std::int64_t group_end = 0;
  for (const store::Segment* row : rows) {
    if (!group.empty() && !joins_group(*group.back(), group_end, *row)) {
      chunk_group(group, turns);
      group.clear();
    }
    // Rows of 0–9 s and 1–2 s leave the group ending at 9 s, so a row starting at 10 s still
    // joins.
    group_end = group.empty() ? row->end_ms : std::max(group_end, row->end_ms);
    group.push_back(row);
  }
  if (!group.empty()) chunk_group(group, turns);
  return turns;
}

std::vector<store::Segment> compact_rows(std::span<const store::Segment* const> rows) {
  std::vector<store::Segment> out;
  for (store::Segment& turn : merge_rows(rows)) {
    if (out.size() >= 2) {
      store::Segment& p2 = out[out.size() - 2];
      const store::Segment& p1 = out.back();
      // The gap runs from the end of the speaker's earlier turn, across the interjection. The
      // interjection stays behind the lengthened turn, so turns in the result can overlap in time.
      const bool bridged = turn.speaker == p2.speaker && turn.source == p2.source && !is_mark_row(p2) && !is_mark_row(turn) &&
                           p1.speaker != p2.speaker && !is_mark_row(p1) && text::count_words(p1.text) <= kInterjectionWords &&
                           turn.start_ms - p2.end_ms <= kJoinGapMs && turn.end_ms - p2.start_ms <= kTurnSpanMs;
      if (bridged) {
        append_joined(p2.text, turn.text);
        p2.end_ms = std::max(p2.end_ms, turn.end_ms);
        continue;
      }
    }
    out.push_back(std::move(turn));
  }
  return out;
}

std::vector<const store::Segment*> row_refs(std::span<const store::Segment> segments, bool skip_marks) {
  std::vector<const store::Segment*> refs;
  refs.reserve(segments.size());
  for (const store::Segment& s : segments)
    if (!skip_marks || !is_mark_row(s)) refs.push_back(&s);
  return refs;
}

}  // namespace

// For `Done.”)` the bracket and the quote are passed over and the full stop decides. Text made of
// closing characters alone gives false.
bool ends_sentence(std::string_view text) {
  std::string_view rest = text::trim_end(text);
  while (!rest.empty()) {
    const text::Utf8Char ch = text::last_char(rest);
    if (kClosing.find(ch.cp) == std::u32string_view::npos) return kSentenceMarks.find(ch.cp) != std::u32string_view::npos;
    rest.remove_suffix(ch.len);
  }
  return false;
}

std::vector<store::Segment> merge_turns(std::span<const store::Segment> segments) {
  return merge_rows(row_refs(segments, false));
}

std::vector<store::Segment> compact_turns(std::span<const store::Segment> segments) {
  return compact_rows(row_refs(segments, false));
}

std::string clock_time(std::int64_t ms) {
  ms = std::max<std::int64_t>(ms, 0);
  const std::int64_t seconds = (ms / 1000) % 60;
  // Fractions of a second are cut off: 3,599,999 ms gives 59:59, and 3,725,000 ms gives 1:02:05.
  if (ms < 3'600'000) return fmt::format("{:02}:{:02}", ms / 60'000, seconds);
  return fmt::format("{}:{:02}:{:02}", ms / 3'600'000, (ms / 60'000) % 60, seconds);
}

std::vector<std::string> transcript_lines(std::span<const store::Segment> segments) {
  std::vector<std::string> lines;
  // Marks are dropped before merging, so rows on both sides of a mark can share a line here, while
  // compact_turns keeps them apart.
  for (const store::Segment& turn : compact_rows(row_refs(segments, true)))
    lines.push_back(fmt::format("[{}] {}: {}", clock_time(turn.start_ms), turn.speaker, turn.text));
  return lines;
}

}  // namespace vorbellix::meeting::lines
