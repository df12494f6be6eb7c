/*
 * Turns stored meetings into the text of a prompt. assistant_prompt drives the rest: it picks
 * meetings through find_relevant_meetings while it holds the database guard, divides the word
 * budget among them, renders each with meeting_context and wraps the blocks with meetings_section.
 * Within a block, relevant_excerpts spends on the transcript what the notes and summary have left,
 * guided by the keywords of the request. The time zone and the clock are passed in, so no function
 * here reads the system time itself.
 */
#include "meeting/lines/ask_context.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/clock.hpp"
#include "core/time_zone.hpp"
#include "core/try.hpp"
#include "llm/text.hpp"
#include "meeting/lines/language.hpp"
#include "meeting/lines/transcript_lines.hpp"
#include "meeting/store/queries.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "text/words.hpp"

namespace vorbellix::meeting::lines {

namespace {

// Each parenthesis is optional on its own, so a bare id matches as well as one in parentheses.
constexpr std::string_view kCitation =
    R"(\s*\(?\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b\)?)";

bool is_keyword_char(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

}  // namespace

// The static is initialised on the first call and lives until the program ends, so callers may
// keep the pointer but must check it for null.
const core::regex::Pattern* citation_pattern() {
  static const auto pattern = core::regex::Pattern::compile(kCitation);
  return pattern ? &*pattern : nullptr;
}

// Length is counted in decoded characters of the lower-cased text, not bytes: "är" takes three
// bytes but is two characters, so it is dropped. "Did Ana call Bo?" gives "did", "ana" and "call".
std::vector<std::string> keywords(std::string_view request) {
  const std::string lower = text::lowercase_full_mapping(request);
  std::vector<std::string> out;
  std::string piece;
  std::size_t chars = 0;
  auto flush = [&] {
    if (chars >= 3) out.push_back(piece);
    piece.clear();
    chars = 0;
  };
  for (std::size_t at = 0; at < lower.size();) {
    const text::Utf8Char c = text::decode_at(lower, at);
    if (is_keyword_char(c.cp)) {
      piece.append(lower, at, c.len);
      ++chars;
    } else {
      flush();
    }
    at += c.len;
  }
  // A request that ends in a letter or digit has no separator after its last piece, so that piece
  // is flushed here.
  flush();
  return out;
}

std::vector<std::string> relevant_excerpts(std::span<const std::string> lines, std::string_view request,
                                           std::size_t budget) {
  if (lines.empty()) return {};
  std::vector<std::size_t> words(lines.size());
  std::size_t total = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) total += words[i] = text::count_words(lines[i]);
  if (total <= budget) return {lines.begin(), lines.end()};

  const std::vector<std::string> keys = keywords(request);
  std::vector<std::size_t> offered;
  if (!keys.empty()) {
    const std::size_t last = lines.size() - 1;
    for (std::size_t h = 0; h < lines.size(); ++h) {
      const std::string lower = text::lowercase_full_mapping(lines[h]);
      // This is a substring test, so the keyword "art" also hits a line with "start".
      const bool hit = std::any_of(keys.begin(), keys.end(), [&](const std::string& k) {
        return lower.find(k) != std::string::npos;
      });
      if (!hit) continue;
      // The neighbours give a hit its context and are clamped at both ends of the transcript. The
      // line before is offered ahead of the hit itself, so it also draws on the budget first.
      // Repeated indexes do no harm, because chosen filters them below.
      offered.push_back(h == 0 ? 0 : h - 1);
      offered.push_back(h);
      offered.push_back(h == last ? last : h + 1);
    }
  }
  for (std::size_t i = 0; i < lines.size(); ++i) offered.push_back(i);

  std::vector<bool> chosen(lines.size(), false);
  std::size_t used = 0;
  for (const std::size_t at : offered) {
    if (chosen[at]) continue;
    // A line that is too long is skipped rather than ending the loop, so a shorter one offered
    // later can still use the remaining words.
    if (used + words[at] > budget) continue;
    chosen[at] = true;
    used += words[at];
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (chosen[i]) out.push_back(lines[i]);
  return out;
}

std::string local_time_text(std::int64_t unix_ms, const char* format, const core::TimeZone& zone) {
  constexpr std::int64_t kFirst = -62167219200000;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799999;   // 9999-12-31T23:59:59.999Z
  // A day of margin either side for the zone's offset.
  if (unix_ms < kFirst + 86'400'000 || unix_ms > kLast - 86'400'000) return {};
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(unix_ms)};
  // floor rounds towards the past, so a time before 1970 stays in its own second: -1 ms becomes
  // second -1, not 0. Whole seconds also keep fractions out of formats that print seconds.
  const auto local = zone.to_local(floor<seconds>(t));
  return date::format(format, local);
}

std::string today_line(const core::TimeZone& zone, const core::Clock& clock) {
  // The clock is read once so that the date, weekday and time agree even when midnight passes
  // during the call.
  const std::int64_t now = clock.now_ms();
  return fmt::format("Today is {} ({}), local time {}.", local_time_text(now, "%Y-%m-%d", zone),
                     local_time_text(now, "%A", zone), local_time_text(now, "%H:%M", zone));
}

std::string meeting_heading(const store::MeetingDetail& detail, const core::TimeZone& zone) {
  const store::Meeting& m = detail.meeting;
  std::string out = "## ";
  out += m.title.empty() ? std::string_view("Untitled meeting") : std::string_view(m.title);
  out += "\nid: " + m.id + "\n";
  out += "started: " + local_time_text(m.started_at, "%Y-%m-%d %H:%M", zone) + "\n";
  if (!m.attendees.empty()) out += fmt::format("attendees: {}\n", fmt::join(m.attendees, ", "));
  return out;
}

// Notes and summary are written in full even when they alone exceed the budget; only the
// transcript is shortened. The heading and action items are not counted. With a budget of 500,
// notes of 120 words and a summary of 200, the transcript gets 180.
std::string meeting_context(const store::MeetingDetail& detail, std::string_view request, std::size_t budget,
                            const core::TimeZone& zone) {
  const store::Meeting& m = detail.meeting;
  std::string out = meeting_heading(detail, zone);
  std::size_t used = 0;
  const std::string_view notes = text::trim(m.notes);
  if (!notes.empty()) {
    out += "\n### The user's notes\n";
    out += notes;
    out += '\n';
    used += text::count_words(m.notes);
  }
  if (m.summary) {
    out += "\n### Summary\n";
    out += text::trim(*m.summary);
    out += '\n';
    used += text::count_words(*m.summary);
  }
  if (!detail.todos.empty()) {
    out += "\n### Action items\n";
    for (const store::Todo& t : detail.todos) {
      out += t.done ? "- [x] " : "- [ ] ";
      if (t.owner) out += *t.owner + ": ";
      out += t.title + "\n";
    }
  }
  const std::vector<std::string> lines = lines::transcript_lines(detail.segments);
  // The comparison guards the unsigned subtraction, which would otherwise wrap to a huge budget
  // once notes and summary exceed it.
  const std::size_t left = used >= budget ? 0 : budget - used;
  const std::vector<std::string> picked = relevant_excerpts(lines, request, left);
  if (!picked.empty()) {
    out += "\n### Transcript";
    if (picked.size() < lines.size()) out += " (excerpts)";
    out += fmt::format("\n{}\n", fmt::join(picked, "\n"));
  }
  return out;
}

std::string meetings_section(std::string_view request, const std::optional<std::string>& language,
                             std::string_view blocks, const core::TimeZone& zone, const core::Clock& clock) {
  // The result of non_latin_language takes precedence over the caller's language. detect_language
  // is asked only when neither gives a name, which includes a language that language_name doesn't
  // know.
  std::optional<std::string> name = meeting::lines::non_latin_language(request);
  if (!name && language) {
    if (auto known = llm::language_name(*language)) name = std::string(*known);
  }
  if (!name) name = meeting::lines::detect_language(request);
  const std::string rule =
      name ? fmt::format("Write the answer in {}, the language of the request, even where the meetings are in another language.",
                         *name)
           : std::string("Write the answer in the language of the request.");
  return fmt::format("{}\n\n# Meetings\n{}\n\n# Request\n{}\n\n{}", today_line(zone, clock), blocks, request, rule);
}

std::vector<store::MeetingDetail> find_relevant_meetings(store::MeetingDb& db, std::string_view request) {
  std::vector<std::string> ids;
  if (auto hits = store::search(db, request, kRelevantMeetings, std::nullopt)) {
    for (const store::SearchHit& h : *hits) ids.push_back(h.meeting_id);
  }
  // Asking for kRelevantMeetings rows is enough to fill the list: with 3 hits, at most 3 of the 8
  // newest are repeats, which leaves 5 to add.
  if (auto newest = store::query_meetings(db, std::nullopt, std::nullopt, std::nullopt, kRelevantMeetings)) {
    for (const store::MeetingListItem& item : *newest) {
      if (ids.size() >= kRelevantMeetings) break;
      if (std::find(ids.begin(), ids.end(), item.meeting.id) != ids.end()) continue;
      ids.push_back(item.meeting.id);
    }
  }
  std::vector<store::MeetingDetail> out;
  for (const std::string& id : ids) {
    // A meeting that can't be read is dropped after the topping up, so nothing takes its place.
    if (auto detail = store::read_meeting_detail(db, id)) out.push_back(std::move(*detail));
  }
  // assistant_prompt cuts the tail of this list, so the order decides which meetings survive: the
  // latest starts, whether they came from the search or the topping up.
  std::stable_sort(out.begin(), out.end(), [](const store::MeetingDetail& a, const store::MeetingDetail& b) {
    return a.meeting.started_at > b.meeting.started_at;
  });
  return out;
}

std::expected<std::optional<std::string>, std::string> assistant_prompt(store::MeetingDbCell& cell,
                                                                        std::string_view request,
                                                                        const std::optional<std::string>& language,
                                                                        std::size_t max_meetings, std::size_t budget,
                                                                        const core::TimeZone& zone,
                                                                        const core::Clock& clock) {
  std::vector<store::MeetingDetail> found;
  {
    // The guard lives only in this block; the details are already read into found, so the text is
    // built without holding the database.
    auto guard = VX_TRY(store::db(cell));
    found = find_relevant_meetings(*guard.get(), request);
  }
  if (max_meetings > 0 && found.size() > max_meetings) found.resize(max_meetings);
  if (found.empty()) return std::optional<std::string>();
  // The empty check above must come first, or this divides by zero. Sharing after the cut gives
  // each remaining meeting more: a budget of 1200 over 3 meetings is 400 words each.
  const std::size_t share = budget / found.size();
  std::vector<std::string> blocks;
  for (const store::MeetingDetail& m : found) blocks.push_back(meeting_context(m, request, share, zone));
  return std::optional<std::string>(meetings_section(request, language, fmt::format("{}", fmt::join(blocks, "\n")), zone, clock));
}

}  // namespace vorbellix::meeting::lines
