/*
 * Plans how newly transcribed speaker turns take the place of the other side's stored lines, and
 * computes the edits without writing them anywhere. Stored rows become StoredLine values, which
 * plan_line_changes weighs against the turns and their texts to give one time-ordered list of new
 * and kept lines. kept_line_speakers and lines_to_insert then split that list into speaker updates
 * and rows to add. trim_mic_echo comes last, because it compares microphone rows with the finished
 * inserts. The functions keep no state between calls.
 */
#include "meeting/refine/refine_lines.hpp"

#include <algorithm>

#include "dictionary/replacements.hpp"
#include "meeting/lines/echo_phrases.hpp"
#include "meeting/live/live.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::refine {

namespace {

struct Span {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

std::int64_t overlap(Span a, Span b) { return std::max<std::int64_t>(0, std::min(a.end_ms, b.end_ms) - std::max(a.start_ms, b.start_ms)); }
// Negative when the spans overlap: 0–1000 against 1400–2000 gives 400, against 700–2000 gives
// -300. Callers that rank by distance must clamp it first.
std::int64_t gap(Span a, Span b) { return std::max(b.start_ms - a.end_ms, a.start_ms - b.end_ms); }
// The limit is exclusive: after a span ending at 10000, one starting at 12499 is near and one
// starting at 12500 is not.
bool near(Span a, Span b) { return b.start_ms < a.end_ms + kNearMs && a.start_ms < b.end_ms + kNearMs; }

bool is_word_char(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

// The explicit return type keeps this a reference into the change, so it lives only as long as
// that change. Each alternative of LineChange needs a speaker field for this to compile.
const std::string& speaker_of(const LineChange& change) {
  return std::visit([](const auto& c) -> const std::string& { return c.speaker; }, change);
}
Span span_of(const LineChange& change) {
  return std::visit([](const auto& c) { return Span{c.start_ms, c.end_ms}; }, change);
}

bool is_mark(const store::Segment& row) { return row.speaker == kMarkSpeaker; }

}  // namespace

std::vector<std::string> match_words(std::string_view text) {
  std::vector<std::string> out;
  // One such character switches the whole text, Latin parts included: "OK、はい" gives o, k, は, い.
  bool letters = false;
  for (std::size_t pos = 0; pos < text.size() && !letters;) {
    const text::Utf8Char ch = text::decode_at(text, pos);
    letters = ch.cp >= 0x3000;
    pos += ch.len;
  }
  std::string word;
  const auto flush = [&] {
    if (!word.empty()) out.push_back(text::lowercase_full_mapping(word));
    word.clear();
  };
  // Without such a character only white space ends a word; punctuation is dropped and its
  // neighbours join, so "Don't stop" gives "dont" and "stop".
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Utf8Char ch = text::decode_at(text, pos);
    if (letters) {
      if (is_word_char(ch.cp)) {
        word.assign(text.substr(pos, ch.len));
        flush();
      }
    } else if (text::is_white_space(ch.cp)) {
      flush();
    } else if (is_word_char(ch.cp)) {
      word.append(text.substr(pos, ch.len));
    }
    pos += ch.len;
  }
  // The last word has no white space after it to flush it; with nothing pending this adds nothing.
  flush();
  return out;
}

std::vector<StoredLine> stored_other_side_lines(std::span<const store::Segment> rows, std::int64_t from) {
  std::vector<StoredLine> out;
  for (const auto& row : rows) {
    if (row.source != store::SegmentSource::System || row.start_ms < from || is_mark(row)) continue;
    // A row that holds an original text counts as edited, which later keeps it in the plan under
    // its own speaker.
    out.push_back({row.speaker, row.text, row.id, row.start_ms, row.end_ms, row.original_text.has_value()});
  }
  return out;
}

namespace {

// The share of a live line's words that the new lines near it say again (all of it for a line without words).
float new_line_coverage(const StoredLine& line, std::span<const LineChange> new_lines) {
  const Span at{line.start_ms, line.end_ms};
  const auto words = match_words(line.text);
  if (words.empty()) return 1.0f;
  std::vector<std::string> pool;
  for (const LineChange& change : new_lines) {
    // std::get throws on a KeepLine, so the caller must pass only the new lines.
    const auto& piece = std::get<NewLine>(change);
    if (!near(at, {piece.start_ms, piece.end_ms})) continue;
    for (auto& w : match_words(piece.text)) pool.push_back(std::move(w));
  }
  std::size_t found = 0;
  for (const auto& w : words) {
    if (auto it = std::find(pool.begin(), pool.end(), w); it != pool.end()) {
      ++found;
      // Each new word can match once, so a live "yes yes yes" against a single new "yes" scores
      // 1/3, not 1.
      pool.erase(it);
    }
  }
  return static_cast<float>(found) / static_cast<float>(words.size());
}

// The turn closest to a span, the larger overlap deciding a tie; none within kNearestTurnMs.
std::optional<std::size_t> nearest_turn(const Span& at, std::span<const SpeakerTurn> turns) {
  std::optional<std::size_t> nearest;
  std::int64_t best_gap = 0, best_overlap = 0;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const Span turn{turns[i].start_ms, turns[i].end_ms};
    const std::int64_t g = gap(at, turn);
    if (g > kNearestTurnMs) continue;
    // Touching and overlapping turns all count as distance 0, which leaves the overlap to decide.
    // For a line at 4000–6000, turn 4500–9000 (overlap 1500) beats turn 0–4500 (overlap 500); on a
    // full tie the earlier index stays.
    const std::int64_t counted = std::max<std::int64_t>(g, 0);
    const std::int64_t o = overlap(at, turn);
    if (!nearest || counted < best_gap || (counted == best_gap && o > best_overlap)) {
      nearest = i;
      best_gap = counted;
      best_overlap = o;
    }
  }
  return nearest;
}

// Sorts the changes by time; a kept line no turn is near takes the speaker of the line before it.
void order_changes(std::vector<LineChange>& changes, std::span<const std::int64_t> unplaced) {
  // Stable, so at equal times a new line stays ahead of a kept one, as they were added in that
  // order.
  std::stable_sort(changes.begin(), changes.end(), [](const LineChange& a, const LineChange& b) {
    const Span x = span_of(a), y = span_of(b);
    if (x.start_ms != y.start_ms) return x.start_ms < y.start_ms;
    return x.end_ms < y.end_ms;
  });
  for (const std::int64_t id : unplaced) {
    auto it = std::find_if(changes.begin(), changes.end(), [&](const LineChange& c) {
      const auto* keep = std::get_if<KeepLine>(&c);
      return keep && keep->id == id;
    });
    // A line at the very front has nothing before it and keeps its live speaker.
    if (it == changes.end() || it == changes.begin()) continue;
    // Read only after sorting, so "before" means earlier in time. When the ids come in time order,
    // a run of unplaced lines passes the same speaker along.
    std::string before = speaker_of(*(it - 1));
    std::get<KeepLine>(*it).speaker = std::move(before);
  }
}

}  // namespace

std::vector<LineChange> plan_line_changes(std::span<const SpeakerTurn> turns,
                                          std::span<const std::optional<live::TranscribedLine>> texts,
                                          std::span<const std::string> labels, std::span<const StoredLine> stored) {
  std::vector<LineChange> changes;
  const std::size_t count = std::min({turns.size(), texts.size(), labels.size()});
  for (std::size_t i = 0; i < count; ++i) {
    if (!texts[i]) continue;
    const Span turn{turns[i].start_ms, turns[i].end_ms};
    const bool covered = std::any_of(stored.begin(), stored.end(), [&](const StoredLine& e) {
      // Doubling avoids a fraction: for a turn of 4000 ms an edited line must overlap more than
      // 2000 ms, and exactly 2000 still lets the new line in. Each edited line is judged alone;
      // their overlaps are not added up.
      return e.edited && 2 * overlap({e.start_ms, e.end_ms}, turn) > turn.end_ms - turn.start_ms;
    });
    if (covered) continue;
    changes.push_back(NewLine{labels[i], texts[i]->text, texts[i]->language, turn.start_ms, turn.end_ms});
  }
  // Marks where the new lines end, since kept lines are appended to the same vector below.
  const std::size_t new_lines = changes.size();

  std::vector<std::int64_t> unplaced;
  for (const StoredLine& line : stored) {
    const Span at{line.start_ms, line.end_ms};
    // The span is rebuilt for each line because push_back may move the vector's storage. An
    // unedited line with at least half its words said again gets no KeepLine.
    if (!line.edited && new_line_coverage(line, std::span<const LineChange>(changes.data(), new_lines)) >= 0.5f) continue;
    // Searches all turns, even those without a text, so a line kept because its turn gave no text
    // can still get that turn's label. The index may therefore lie beyond the labels, hence the
    // check below.
    const std::optional<std::size_t> nearest = nearest_turn(at, turns);
    std::string speaker = line.speaker;
    if (!line.edited) {
      if (nearest && *nearest < labels.size()) {
        speaker = labels[*nearest];
      } else {
        unplaced.push_back(line.id);
      }
    }
    changes.push_back(KeepLine{line.id, std::move(speaker), line.start_ms, line.end_ms});
  }
  order_changes(changes, unplaced);
  return changes;
}

// Lists every kept line, including those whose speaker did not change; stored lines the plan left
// out do not appear.
std::vector<std::pair<std::int64_t, std::string>> kept_line_speakers(std::span<const LineChange> changes) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const auto& c : changes) {
    if (const auto* keep = std::get_if<KeepLine>(&c)) out.emplace_back(keep->id, keep->speaker);
  }
  return out;
}

std::vector<LineInsert> lines_to_insert(std::span<const LineChange> changes, const settings::Dictionary& dictionary) {
  const auto dict = live::to_text_dictionary(dictionary);
  std::vector<LineInsert> out;
  for (const auto& c : changes) {
    const auto* line = std::get_if<NewLine>(&c);
    if (!line) continue;
    const auto replaced = dictionary::apply_dictionary(line->text, dict);
    const std::string text(text::trim(replaced.text));
    // Checked after the replacements and the trim, since the dictionary may leave nothing of a
    // line.
    if (text.empty()) continue;
    out.push_back({line->speaker, text, line->start_ms, line->end_ms, store::SegmentSource::System, line->language});
  }
  return out;
}

std::vector<MicLineEdit> trim_mic_echo(std::span<const store::Segment> rows, std::int64_t from, std::span<const LineInsert> inserts) {
  std::vector<MicLineEdit> out;
  for (const auto& row : rows) {
    // Rows with an original text are skipped, so the user's edited microphone lines are never
    // trimmed or deleted.
    if (row.source != store::SegmentSource::Mic || row.start_ms < from || is_mark(row) || row.original_text) continue;
    std::vector<std::string> candidates;
    for (const auto& insert : inserts) {
      if (near({row.start_ms, row.end_ms}, {insert.start_ms, insert.end_ms})) candidates.push_back(insert.text);
    }
    if (candidates.empty()) continue;
    auto kept = lines::remove_phrases(row.text, candidates);
    // Nothing remains beside the repeated phrases, so the empty change asks for the line's
    // deletion.
    if (!kept) {
      out.push_back({row.id, std::nullopt});
      continue;
    }
    if (*kept == text::trim(row.text)) continue;
    const auto mask = lines::find_phrases(row.text, candidates).mask;
    const auto n = static_cast<std::int64_t>(mask.size());
    if (n == 0) continue;
    // Only matches at the two ends move the times; one in the middle shortens the text alone.
    std::int64_t first = 0;
    while (first < n && mask[static_cast<std::size_t>(first)]) ++first;
    std::int64_t last = n;
    while (last > 0 && mask[static_cast<std::size_t>(last - 1)]) --last;
    const std::int64_t d = row.end_ms - row.start_ms;
    // The time is shared out evenly over the mask's entries. For 10000–14000 with 8 entries, two
    // matched in front and one at the back, first is 2 and last is 7, giving 11000–13500.
    // Multiplying before dividing keeps the integer rounding below one millisecond.
    out.push_back({row.id, MicLineChange{std::move(*kept), row.start_ms + first * d / n, row.start_ms + last * d / n}});
  }
  return out;
}

}  // namespace vorbellix::meeting::refine
