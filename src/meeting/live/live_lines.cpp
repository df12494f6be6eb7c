// The live transcript's lines: storing a decoded line, cutting the other side's words out of the
// microphone's lines, the 30 s windows, relabelling.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "dictionary/replacements.hpp"
#include "meeting/lines/echo_phrases.hpp"
#include "meeting/live/live.hpp"
#include "meeting/session/voice_labels.hpp"
#include "meeting/store/queries.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::live {

std::string_view timing_stage_name(TimingStage stage) {
  switch (stage) {
    case TimingStage::Queue: return "Queue";
    case TimingStage::Decode: return "Decode";
    case TimingStage::Preview: return "Preview";
    case TimingStage::Split: return "Split";
    case TimingStage::Label: return "Label";
    case TimingStage::Store: return "Store";
  }
  return "Store";
}

core::json::OrderedJson line_preview_json(const LinePreview& p) {
  core::json::OrderedJson j = core::json::OrderedJson::object();
  j["meeting_id"] = p.meeting_id;
  j["source"] = std::string(store::segment_source_text(p.source));
  j["start_ms"] = p.start_ms;
  j["end_ms"] = p.end_ms;
  j["text"] = p.text;
  j["stable"] = p.stable;
  return j;
}

dictionary::Dictionary to_text_dictionary(const settings::Dictionary& d) {
  dictionary::Dictionary out;
  out.enabled = d.enabled;
  for (const auto& t : d.terms) out.terms.push_back({t.term, t.variants});
  for (const auto& r : d.replacements) out.replacements.push_back({r.from, r.to});
  return out;
}

bool echo_overlaps(const RecentLine& line, std::int64_t start_ms, std::int64_t end_ms) {
  // Both comparisons are strict. For a line from 1000 to 2000, a span starting just under 2000 +
  // kEchoWindowMs still counts, one starting exactly there does not.
  return line.start_ms < end_ms + kEchoWindowMs && start_ms < line.end_ms + kEchoWindowMs;
}

// Treats the span as shared evenly among the mask's entries and cuts off the covered ones at the
// front and back. From 1000 to 3000 with {true, false, false, true}, m is 1 and j is 3, which
// gives 1500 to 2500. Covered entries in the middle change nothing, as the kept text still lies on
// both sides of them.
std::pair<std::int64_t, std::int64_t> trimmed_times(const std::vector<bool>& covered, std::int64_t start_ms, std::int64_t end_ms) {
  const auto n = static_cast<std::int64_t>(covered.size());
  const auto first = std::find(covered.begin(), covered.end(), false);
  // With no entries, or all of them covered, there is nothing to measure from: the times come back
  // unchanged, and the division below never sees a zero.
  if (n == 0 || first == covered.end()) return {start_ms, end_ms};
  const auto m = static_cast<std::int64_t>(first - covered.begin());
  const auto last = std::find(covered.rbegin(), covered.rend(), false);
  const auto j = n - static_cast<std::int64_t>(last - covered.rbegin());
  const std::int64_t d = end_ms - start_ms;
  return {start_ms + m * d / n, start_ms + j * d / n};
}

store::Result<std::optional<std::string>> segment_language(store::MeetingDb& db, std::int64_t id) {
  auto found = VX_TRY_AS(db::query_one(db.conn, "SELECT language FROM segments WHERE id = ?1", {id},
                                       [](const db::Row& row) { return row.get<std::optional<std::string>>(0); }),
                         store::MeetingStoreError::database);
  // The outer optional says whether the row exists, the inner one whether its language is NULL.
  // Both absences come back as none, while a database failure stays an error.
  if (!found) return std::optional<std::string>();
  return *found;
}

std::optional<std::pair<store::Segment, std::optional<std::string>>> read_back_line(store::MeetingDb& db, std::int64_t id) {
  auto line = read_segment(db, id);
  if (!line || !*line) return std::nullopt;
  auto language = segment_language(db, id);
  // A failed language read costs just the language; the line itself is still returned.
  return std::pair{std::move(**line), language ? std::move(*language) : std::nullopt};
}

namespace {

// A microphone line without the other side's words heard around it (their echo); none when nothing is left.
std::optional<std::string> mic_words(const std::string& treated, const RecentLines& other, std::int64_t& start, std::int64_t& end) {
  std::vector<std::string> phrases;
  for (const auto& o : other.lines)
    if (echo_overlaps(o, start, end)) phrases.push_back(o.text);
  auto kept = lines::remove_phrases(treated, phrases);
  // The caller's start and end are left as they were here; they are narrowed below, when there
  // were phrases to compare with.
  if (!kept) return std::nullopt;
  if (!phrases.empty()) std::tie(start, end) = trimmed_times(lines::find_phrases(treated, phrases).mask, start, end);
  return std::move(*kept);
}

// Cuts an other-side line's words out of the microphone lines stored around it: a line left with
// nothing goes, a shortened one is rewritten unless the user edited it meanwhile.
std::expected<void, std::string> cut_echo_from_mic(store::MeetingDb& db, LiveLineSink& sink, std::string_view meeting_id,
                                                   const std::string& text, std::int64_t start, std::int64_t end, RecentLines& mic) {
  const std::vector<std::string> phrase{text};
  // Collected here and deleted in one call after the loop, since erasing from the window during
  // the loop would break the iteration.
  std::vector<std::int64_t> doomed;
  for (auto& m : mic.lines) {
    if (!echo_overlaps(m, start, end)) continue;
    auto rest = lines::remove_phrases(m.text, phrase);
    if (!rest) {
      doomed.push_back(m.id);
      continue;
    }
    if (*rest == m.text) continue;
    auto [ns, ne] = trimmed_times(lines::find_phrases(m.text, phrase).mask, m.start_ms, m.end_ms);
    // The row is written first and the window's copy changed after it, so a database error leaves
    // the copy as it was.
    auto changed = VX_TRY_AS(update_unedited_segment(db, m.id, *rest, ns, ne), core::message_of);
    // A line the user edited meanwhile keeps its words; it has no place in the window any more.
    if (!changed) {
      // Turns id 7 into -8 and 0 into -1: a negative id marks the line for the erase after the
      // loop.
      m.id = -m.id - 1;
      continue;
    }
    m.text = *rest;
    m.start_ms = ns;
    m.end_ms = ne;
    if (auto back = read_back_line(db, m.id)) sink.line_stored(back->first, back->second, LineChange::Changed);
  }
  std::erase_if(mic.lines, [](const RecentLine& l) { return l.id < 0; });
  if (!doomed.empty()) {
    auto gone = VX_TRY_AS(delete_unedited_segments(db, doomed), core::message_of);
    // All doomed lines leave the window, including those the delete spared because the user had
    // edited them; the sink hears just of the rows really deleted.
    std::erase_if(mic.lines, [&](const RecentLine& l) { return std::find(doomed.begin(), doomed.end(), l.id) != doomed.end(); });
    for (const std::int64_t id : gone) sink.line_removed(meeting_id, id);
  }
  return {};
}

store::Result<store::Segment> insert_line(store::MeetingDb& db, std::string_view meeting_id, const LiveLine& line, const std::string& text,
                                          std::int64_t start, std::int64_t end) {
  store::NewSegment row;
  row.source = line.source == 0 ? store::SegmentSource::Mic : store::SegmentSource::System;
  row.speaker = line.speaker ? *line.speaker : std::string(line.source == 0 ? "You" : "Them");
  row.text = text;
  row.start_ms = start;
  row.end_ms = end;
  std::optional<std::string_view> language;
  if (line.language) language = *line.language;
  return store::insert_segment(db, meeting_id, row, language);
}

// Adds the stored line to its side's window, which keeps the last 30 s unless it keeps everything.
void remember_line(RecentLines& own, const std::string& text, std::int64_t id, std::int64_t start, std::int64_t end) {
  own.lines.push_back({text, id, start, end});
  if (!own.keep_all) {
    const std::int64_t newest = end;
    // A line that ended exactly kRecentWindowMs before the new one goes; one millisecond less and
    // it stays. A line that ends later than the new one gives a negative difference and stays too,
    // so storing out of order does not drop it.
    std::erase_if(own.lines, [&](const RecentLine& l) { return l.id != id && newest - l.end_ms > kRecentWindowMs - 1; });
  }
}

}  // namespace

// An echo is removed whichever side is stored first: a microphone line is cut against the other
// side's window, and an other-side line goes back over the microphone lines already stored. Both
// windows hold text after the dictionary, so like is compared with like. The result is an error,
// none when a microphone line was all echo, or the new row's id.
StoreLineResult store_live_line(store::MeetingDb& db, LiveLineSink& sink, const dictionary::Dictionary& dictionary,
                                std::string_view meeting_id, const LiveLine& line, RecentLines& mic, RecentLines& other) {
  const std::string treated = dictionary::apply_dictionary(line.text, dictionary).text;
  std::string text;
  std::int64_t start = line.start_ms, end = line.end_ms;

  if (line.source == 0) {
    auto kept = mic_words(treated, other, start, end);
    if (!kept) return std::optional<std::int64_t>();
    text = std::move(*kept);
  } else {
    text = std::string(text::trim(treated));
    // Runs before the insert, so when it fails this other-side line is not stored.
    VX_TRY(cut_echo_from_mic(db, sink, meeting_id, text, start, end, mic));
  }

  auto stored = VX_TRY_AS(insert_line(db, meeting_id, line, text, start, end), core::message_of);
  remember_line(line.source == 0 ? mic : other, text, stored.id, start, end);
  sink.line_stored(stored, line.language, LineChange::New);
  return std::optional<std::int64_t>(stored.id);
}

namespace {

std::expected<store::DbGuard, std::string> lock_live_db(LiveState& state) {
  if (!state.db) return std::unexpected(std::string("the meetings database is unavailable"));
  return store::db(*state.db);
}

}  // namespace

std::pair<bool, std::int64_t> persist_live_line(LiveState& state, const dictionary::Dictionary& dictionary, const LiveLine& line) {
  const auto began = state.clock->steady();
  StoreLineResult result = std::unexpected(std::string());
  if (auto guard = lock_live_db(state)) {
    result = store_live_line(*guard->get(), *state.sink, dictionary, state.meeting_id, line, state.mic_lines, state.other_lines);
  } else {
    result = std::unexpected(guard.error());
  }
  // Taken after the guard is released and also when storing failed, so the time spent waiting for
  // the database is included.
  const auto took = std::max(std::chrono::nanoseconds(0), state.clock->steady() - began);
  state.sink->timing(TimingStage::Store, static_cast<std::uint64_t>(std::max<std::int64_t>(0, line.end_ms - line.start_ms)), took);
  if (!result) {
    core::log::warn(kLiveLogTarget, "meeting {}: a line could not be stored: {}", state.meeting_id, result.error());
    if (!state.first_error) state.first_error = result.error();
    return {false, 0};
  }
  // A line that was all echo is not a failure: the caller gets the same pair as on an error, but
  // nothing is logged and first_error stays as it is.
  if (!*result) return {false, 0};
  if (line.source == 1 && line.speaker) state.last_labelled_line = LiveState::LabelledLine{**result, line.end_ms, *line.speaker};
  return {true, **result};
}

void relabel_line(LiveState& state, std::int64_t id, std::string_view speaker) {
  // The copy in memory takes the new speaker first, whether or not the database write below
  // succeeds.
  if (state.last_labelled_line && state.last_labelled_line->id == id) state.last_labelled_line->speaker = std::string(speaker);
  auto guard = lock_live_db(state);
  if (!guard) return;
  store::MeetingDb& mdb = *guard->get();
  if (!session::set_segment_speaker(mdb, id, speaker)) return;
  if (auto back = read_back_line(mdb, id)) state.sink->line_stored(back->first, back->second, LineChange::Relabelled);
}

void apply_label_result(LiveState& state, std::int64_t row_id, std::string_view current, LabelResult result) {
  if (auto* one = std::get_if<LabelResult::OneTurn>(&result.answer)) {
    if (one->label != current) relabel_line(state, row_id, one->label);
    return;
  }
  auto& turns = std::get<LabelResult::Turns>(result.answer).turns;
  if (turns.empty()) return;
  TranscriptionJob job;
  // The split itself waits for a job; until replace_split_line runs, the old line stays in place.
  // Turns from 4000 to 5200 and 5200 to 7000 give a job from 4000 to 7000. The times must be read
  // before the turns are moved into the job.
  job.start_ms = turns.front().start_ms;
  job.end_ms = turns.back().end_ms;
  job.queued_at = state.clock->steady();
  job.source = 1;
  job.split = SplitJob{row_id, std::move(turns)};
  state.jobs.push_back(std::move(job));
}

std::vector<std::optional<std::int64_t>> replace_split_line(LiveState& state, const dictionary::Dictionary& dictionary,
                                                            const SplitJob& job, const std::vector<std::optional<std::string>>& texts,
                                                            const std::vector<std::optional<std::string>>& languages) {
  // One slot per turn, all none at first, so an early return says that no turn became a line, and
  // rekey_split_turns can pair rows with turns by index.
  std::vector<std::optional<std::int64_t>> rows(job.turns.size());
  {
    // Held for this block alone, because persist_live_line below takes its own guard for each
    // turn.
    auto guard = lock_live_db(state);
    if (!guard) {
      core::log::warn(kLiveLogTarget, "meeting {}: a line could not be split: {}", state.meeting_id, guard.error());
      return rows;
    }
    const std::int64_t ids[] = {job.row_id};
    auto deleted = store::delete_unedited_segments(*guard->get(), ids);
    if (!deleted) {
      core::log::warn(kLiveLogTarget, "meeting {}: a line could not be split: {}", state.meeting_id, deleted.error().message());
      return rows;
    }
    // An edited line is the user's: it stays whole.
    if (deleted->empty()) return rows;
  }
  auto& window = state.other_lines.lines;
  // Left in the window, the old text would go on being cut out of microphone lines after its row
  // was gone.
  std::erase_if(window, [&](const RecentLine& l) { return l.id == job.row_id; });
  if (state.last_labelled_line && state.last_labelled_line->id == job.row_id) state.last_labelled_line.reset();
  state.sink->line_removed(state.meeting_id, job.row_id);
  for (std::size_t i = 0; i < job.turns.size() && i < texts.size(); ++i) {
    // A turn without text keeps an empty slot: texts for the first and third of three turns can
    // give rows {51, none, 52}.
    if (!texts[i] || texts[i]->empty()) continue;
    const LabelledTurn& turn = job.turns[i];
    // Each part takes the full path of a new line: dictionary, echo cut, window and sink. The last
    // part stored also becomes last_labelled_line.
    const auto [stored, id] = persist_live_line(
        state, dictionary,
        LiveLine{1, turn.label, i < languages.size() ? languages[i] : std::nullopt, *texts[i], turn.start_ms, turn.end_ms});
    if (stored) rows[i] = id;
  }
  return rows;
}

}  // namespace vorbellix::meeting::live
