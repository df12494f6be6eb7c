/*
 * Answers questions about recorded meetings, and two quick actions on a single meeting, by giving
 * a language model a word-limited context built from the database. Both commands check their
 * arguments, store the user's message in a chat thread, gather the context, ask the model and
 * store the reply, which is also what they return. Each step hands back an error text on failure,
 * and that ends the command there. Database guards live inside small helpers or blocks, so none is
 * held while the model is being asked. What the user has already caught up on is kept outside this
 * code, in the marks passed to the quick action.
 */
#include "meeting/ask/ask.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "core/args.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/try.hpp"
#include "llm/provider.hpp"
#include "meeting/lines/ask_context.hpp"
#include "meeting/lines/language.hpp"
#include "meeting/lines/transcript_lines.hpp"
#include "meeting/notes/notes_prompts.hpp"
#include "meeting/session/llm_settings.hpp"
#include "meeting/session/model_calls.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/store/queries.hpp"
#include "meeting/store/session_db.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "text/words.hpp"

namespace vorbellix::meeting::ask {

namespace {

using core::json::Json;
namespace args = core::args;

// Two minutes, shared by the questions and the quick actions.
constexpr std::uint64_t kAskTimeoutMs = 120'000;
constexpr std::uint32_t kAskMaxTokens = 900;
constexpr std::uint32_t kQuickMaxTokens = 500;
constexpr float kAskTemperature = 0.3f;

// The guard has to hold a database already, since its pointer is dereferenced directly; callers
// get theirs through VX_TRY, which returns early on an error.
store::MeetingDb& ask_db(store::DbGuard& guard) { return *guard.get(); }

// The model that answers: the notetaker's assistant pair, resolved and made.
struct ChosenModel {
  // Set in every successful result of choose_model, so the commands dereference it without a
  // check.
  llm::ProviderPtr provider;
  std::string provider_id;
  std::string model;
};

// Works from the notetaker's view of the settings, not the raw ones. A refusal from resolve
// becomes the error text before a provider is looked up, and an id without a provider is an error
// too, so success means a usable provider.
std::expected<ChosenModel, std::string> choose_model(MeetingState& meetings, const settings::Settings& effective) {
  const auto svc = session::services(meetings);
  const session::ModelAccess access = svc ? svc->models : session::ModelAccess{};
  const settings::Settings llm = session::notetaker_llm_settings(effective, true, access.provider_ready);
  ChosenModel chosen{nullptr, llm.polish.provider, llm.polish.model};
  if (auto refusal = access.resolve(chosen.provider_id, chosen.model)) return std::unexpected(*refusal);
  chosen.provider = access.provider_for_id(chosen.provider_id);
  if (!chosen.provider) return std::unexpected(fmt::format("no AI provider called {}", chosen.provider_id));
  return chosen;
}

// Falls back to the default settings when no services are set, so callers get a usable value in
// both cases.
settings::Settings effective_settings_of(MeetingState& meetings) {
  const auto svc = session::services(meetings);
  return svc ? svc->effects->settings() : settings::default_settings();
}

// Returns the row as the insert produced it, which the commands turn into their response. The
// guard ends with this call, so a row can be written before and after a model call without holding
// the database in between.
std::expected<ChatMessage, std::string> add_row(MeetingState& meetings, const ChatThread& thread, std::string_view role,
                                                std::string_view content) {
  auto guard = VX_TRY(store::db(meetings.db));
  auto row = VX_TRY_AS(insert_chat_row(ask_db(guard), thread, role, content, *meetings.clock), core::message_of);
  return row;
}

// Also reports the character's byte length through `len`, so a caller can step over it without
// decoding it a second time.
bool is_space_at(std::string_view s, std::size_t at, std::size_t& len) {
  const text::Utf8Char c = text::decode_at(s, at);
  len = c.len;
  return text::is_white_space(c.cp);
}

// Appends the line with "\n" when the header is empty or stays within the cap.
bool fits_header(const std::string& header, std::string_view line) {
  // The empty case lets the first line in whatever its length, so a project with a very long name
  // still gets its heading. The header can therefore exceed kHeaderWords, which ask_context allows
  // for when it subtracts.
  return header.empty() || text::count_words(header) + text::count_words(line) <= kHeaderWords;
}

void fill_group(std::string& header, std::string_view heading, std::span<const std::string> items) {
  bool headed = false;
  for (const std::string& item : items) {
    // The heading is joined to the first item that fits and counted with it, so a group in which
    // nothing fits leaves no lone heading behind.
    const std::string line = headed ? item : fmt::format("{}\n{}", heading, item);
    // Skips instead of stopping: after an item that is too long, a shorter one further on may
    // still fit.
    if (!fits_header(header, line)) continue;
    header += line + "\n";
    headed = true;
  }
}

}  // namespace

// Copies up to n words and joins them with single spaces, whatever white space stood between them:
// "  a\n b  c" with n = 2 gives "a b". Zero words or blank text gives an empty string.
std::string first_words(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t taken = 0;
  std::size_t at = 0;
  while (at < text.size() && taken < n) {
    std::size_t len = 0;
    while (at < text.size() && is_space_at(text, at, len)) at += len;
    // Trailing white space was just skipped; without this exit an empty word would be added and a
    // space left at the end.
    if (at >= text.size()) break;
    const std::size_t from = at;
    while (at < text.size() && !is_space_at(text, at, len)) at += len;
    if (!out.empty()) out += ' ';
    out.append(text.substr(from, at - from));
    ++taken;
  }
  return out;
}

// Keeps the last kHistoryTurns messages, counted singly and not as question and answer pairs: were
// the limit 6, ten messages would start at index 4. The closing blank line is part of the result,
// so the caller can put the question straight after it, and an empty history adds nothing.
std::string history_text(std::span<const ChatMessage> earlier) {
  if (earlier.empty()) return {};
  const std::size_t from = earlier.size() > kHistoryTurns ? earlier.size() - kHistoryTurns : 0;
  std::vector<std::string> lines;
  for (std::size_t i = from; i < earlier.size(); ++i)
    lines.push_back(fmt::format("{}: {}", earlier[i].role == "user" ? "User" : "Assistant", earlier[i].content));
  return fmt::format("Earlier in this chat:\n{}\n\n", fmt::join(lines, "\n"));
}

std::string answer_language_rule(std::string_view system_prompt, std::string_view question) {
  // The language comes from the question, not from the meetings. The non-Latin check goes first
  // and detect_language is the fallback; if neither names a language, the rule is still added in
  // its general form.
  std::optional<std::string> name = lines::non_latin_language(question);
  if (!name) name = lines::detect_language(question);
  const std::string sentence =
      name ? fmt::format("Write the answer in {}, the language of the request, even where the meetings are in another language.",
                         *name)
           : std::string("Write the answer in the language of the request.");
  return fmt::format("{}\n\n{}", system_prompt, sentence);
}

// The limit applies to the upcoming lines, while the project's own events are all listed unless
// their title is blank. fill_group later cuts the joined list to what the header can hold, and the
// upcoming lines come first in it.
std::vector<std::string> calendar_lines(std::span<const std::string> upcoming, std::span<const commands::ProjectEvent> events) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < upcoming.size() && i < kCalendarLines; ++i) out.push_back("- " + upcoming[i]);
  for (const commands::ProjectEvent& e : events) {
    const std::string_view title = text::trim(e.title);
    if (title.empty()) continue;
    out.push_back(e.kind == commands::ProjectEventKind::Series ? fmt::format("- {} (recurring)", title)
                                                                : fmt::format("- {}", title));
  }
  return out;
}

// Tries a text search first and falls back to a plain listing when that yields no readable
// meeting. `candidates` has three states: unset means no narrowing, a filled list restricts both
// ways, and an empty list gives an empty result and not the newest meetings.
std::vector<FoundMeeting> find_meetings(store::MeetingDb& db, std::string_view question,
                                        const std::optional<std::vector<std::string>>& candidates,
                                        std::optional<std::string_view> project_id) {
  std::size_t asked = kFoundMeetings;
  // Hits outside the candidates are thrown away after the search, so more are requested than will
  // be kept: 40 candidates ask for 40 hits if kFoundMeetings is smaller. The upper bound keeps the
  // cast to 32 bits below from losing digits.
  if (candidates) asked = std::clamp<std::size_t>(candidates->size(), kFoundMeetings, std::numeric_limits<std::uint32_t>::max());
  std::vector<store::SearchHit> kept;
  // A failed search is treated like one without hits and leads to the fallback instead of an
  // error.
  if (auto hits = store::search(db, question, static_cast<std::uint32_t>(asked), project_id)) {
    for (store::SearchHit& h : *hits) {
      if (kept.size() >= kFoundMeetings) break;
      if (candidates && std::find(candidates->begin(), candidates->end(), h.meeting_id) == candidates->end()) continue;
      kept.push_back(std::move(h));
    }
  }
  std::vector<FoundMeeting> out;
  for (store::SearchHit& h : kept) {
    // A meeting whose detail can't be read is left out, and the others keep the order of the hits.
    if (auto detail = store::read_meeting_detail(db, h.meeting_id)) out.push_back({std::move(*detail), std::move(h)});
  }
  if (!out.empty()) return out;
  std::vector<std::string> ids;
  if (candidates) {
    // Takes the first candidates in the order query_meetings listed them, up to the same limit as
    // the search.
    for (std::size_t i = 0; i < candidates->size() && i < kFoundMeetings; ++i) ids.push_back((*candidates)[i]);
  } else if (auto newest = store::query_meetings(db, std::nullopt, std::nullopt, std::nullopt, kFoundMeetings)) {
    for (const store::MeetingListItem& item : *newest) ids.push_back(item.meeting.id);
  }
  for (const std::string& id : ids) {
    // No hit is attached here, which makes found_meeting_block leave out its "matched" line.
    if (auto detail = store::read_meeting_detail(db, id)) out.push_back({std::move(*detail), std::nullopt});
  }
  return out;
}

namespace {

// The project's heading: its name and description, then its open action items and its calendar
// meetings, as much as the header holds.
std::expected<std::string, std::string> project_header(store::MeetingDb& db, const std::string& project_id,
                                                       std::span<const std::string> upcoming) {
  std::string header;
  // The project itself must be readable, or the whole question fails. Action items and calendar
  // events are extras: if reading them fails, their group is missing and the header is still
  // built.
  auto project = VX_TRY_AS(store::read_project(db, project_id), core::message_of);
  std::vector<std::string> lines{fmt::format("# Project: {}", text::trim(project.name))};
  if (const std::string_view d = text::trim(project.description); !d.empty()) lines.emplace_back(d);
  std::vector<std::string> items;
  if (auto todos = commands::todos_of_project(db, project_id, false)) {
    for (std::size_t i = 0; i < todos->size() && i < kHeaderTodos; ++i) {
      const store::Todo& t = (*todos)[i].todo;
      items.push_back(t.owner ? fmt::format("- {}: {}", *t.owner, t.title) : fmt::format("- {}", t.title));
    }
  }
  auto events = commands::events_of_project(db, project_id);
  const std::vector<commands::ProjectEvent> ties = events ? std::move(*events) : std::vector<commands::ProjectEvent>{};
  const std::vector<std::string> calendar = calendar_lines(upcoming, ties);
  for (const std::string& line : lines) {
    // A description that doesn't fit is left out whole, not shortened. The name goes first and is
    // accepted because the header is still empty.
    if (fits_header(header, line)) header += line + "\n";
  }
  // Both groups draw on the same word limit, so the order sets the priority: action items take
  // their words before calendar meetings do.
  fill_group(header, "Open action items:", items);
  fill_group(header, "Calendar meetings:", calendar);
  return header;
}

// The meetings a project or a time span narrows the search to; none when nothing narrows it.
std::expected<std::optional<std::vector<std::string>>, std::string> candidate_meetings(
    store::MeetingDb& db, const std::optional<std::string>& project_id, std::optional<std::int64_t> since,
    std::optional<std::int64_t> until) {
  std::optional<std::vector<std::string>> candidates;
  if (project_id || since || until) {
    // Asks for the largest possible number of rows, because a shorter list would make
    // find_meetings reject meetings that do belong to the project or time span.
    auto listed = store::query_meetings(db, since, until, project_id ? std::optional<std::string_view>(*project_id) : std::nullopt,
                                        std::numeric_limits<std::uint32_t>::max());
    if (!listed) return std::unexpected(listed.error().message());
    // Created before the loop so that an empty listing still counts as narrowing. Left unset, it
    // would make a project without meetings fall back to the newest meetings of all projects.
    candidates.emplace();
    for (const store::MeetingListItem& item : *listed) candidates->push_back(item.meeting.id);
  }
  return candidates;
}

// One found meeting within its share of words: heading, summary, open items, the match and the
// transcript's relevant excerpts.
std::string found_meeting_block(const FoundMeeting& f, std::string_view question, std::size_t share,
                                const core::TimeZone& zone) {
  const store::MeetingDetail& d = f.detail;
  std::string block = lines::meeting_heading(d, zone);
  // The share is applied once here and once more to the excerpts, which is why ask_context halves
  // it beforehand.
  if (d.meeting.summary) block += fmt::format("summary: {}\n", first_words(*d.meeting.summary, share));
  std::vector<std::string_view> open;
  for (const store::Todo& t : d.todos)
    if (!t.done) open.push_back(t.title);
  if (!open.empty()) block += fmt::format("open action items: {}\n", fmt::join(open, "; "));
  if (f.hit) block += fmt::format("matched: {}\n", text::trim(f.hit->snippet));
  const std::vector<std::string> lines = lines::transcript_lines(d.segments);
  const std::vector<std::string> picked = lines::relevant_excerpts(lines, question, share);
  if (!picked.empty()) block += fmt::format("transcript excerpts:\n{}\n", fmt::join(picked, "\n"));
  return block;
}

}  // namespace

// Builds the prompt for questions not tied to one meeting. The project header is paid for first,
// and the meetings found divide what is left of the budget.
std::expected<AskContext, std::string> ask_context(store::MeetingDb& db, std::string_view question,
                                                   const std::optional<std::string>& project_id,
                                                   std::optional<std::int64_t> since, std::optional<std::int64_t> until,
                                                   std::span<const std::string> upcoming, std::size_t budget,
                                                   const core::TimeZone& zone) {
  std::string header;
  if (project_id) header = VX_TRY(project_header(db, *project_id, upcoming));
  const std::size_t header_words = text::count_words(header);
  // Stops at zero because the subtraction is unsigned: a header of 120 words against a budget of
  // 100 would otherwise wrap to a huge number.
  const std::size_t left = header_words > budget ? 0 : budget - header_words;

  const std::optional<std::vector<std::string>> candidates = VX_TRY(candidate_meetings(db, project_id, since, until));
  const std::vector<FoundMeeting> found =
      find_meetings(db, question, candidates, project_id ? std::optional<std::string_view>(*project_id) : std::nullopt);

  std::string meeting_text;
  if (found.empty()) {
    // The time span is named before the project, since with both given the project may well have
    // meetings outside the span. The model gets this sentence in place of meeting text.
    meeting_text = since || until ? "There are no meetings in the chosen time span."
                   : project_id   ? "There are no notes in this project yet."
                                  : "There are no meetings yet.";
  } else {
    // Each meeting may use its share twice, for summary and excerpts, hence the division by 2:
    // with 3000 words left and 5 meetings, 300 for each part. The list isn't empty in this branch,
    // so the division is defined.
    const std::size_t share = left / found.size() / 2;
    std::vector<std::string> blocks;
    for (const FoundMeeting& f : found) blocks.push_back(found_meeting_block(f, question, share, zone));
    meeting_text = fmt::format("{}", fmt::join(blocks, "\n"));
  }
  if (!project_id) return AskContext{kMeetingsPrompt, "# Meetings\n" + meeting_text};
  return AskContext{kProjectPrompt, fmt::format("{}\n# Meetings\n{}", header, meeting_text)};
}

namespace {

// The thread's messages so far, oldest first.
std::expected<std::vector<ChatMessage>, std::string> earlier_messages(MeetingState& meetings, const ChatThread& thread) {
  auto guard = VX_TRY(store::db(meetings.db));
  auto rows = VX_TRY_AS(chat_history(ask_db(guard), thread), core::message_of);
  return rows;
}

// The project's coming calendar events, one line each.
std::expected<std::vector<std::string>, std::string> project_upcoming(MeetingState& meetings,
                                                                      const settings::Settings& effective,
                                                                      const std::string& project_id) {
  // The calendar events are collected before the database is opened; the guard below covers just
  // the step that matches them to the project.
  auto events = commands::upcoming_calendar_events(*session::services(meetings)->effects->calendars(), effective.notetaker,
                                                   meetings.clock->now_ms());
  {
    auto guard = VX_TRY(store::db(meetings.db));
    events = commands::upcoming_for_project(std::move(events), ask_db(guard), project_id);
  }
  return commands::upcoming_lines(events, "Untitled meeting", *meetings.zone);
}

// The system prompt and the context within the budget: one meeting's, or the meetings the question
// finds (in a project and a time span when given).
std::expected<AskContext, std::string> ask_prompt(MeetingState& meetings, const std::string& question,
                                                 const std::optional<std::string>& meeting_id,
                                                 const std::optional<std::string>& project_id,
                                                 std::optional<std::int64_t> since, std::optional<std::int64_t> until,
                                                 std::span<const std::string> upcoming, std::size_t budget) {
  auto guard = VX_TRY(store::db(meetings.db));
  store::MeetingDb& db = ask_db(guard);
  // A meeting id takes precedence: project, time span and upcoming events are then ignored, and
  // the full budget goes to that meeting. If it can't be read the question fails, whereas the
  // search skips such a meeting.
  if (meeting_id) {
    auto detail = VX_TRY_AS(store::read_meeting_detail(db, *meeting_id), core::message_of);
    return AskContext{kMeetingPrompt, "# Meetings\n" + lines::meeting_context(detail, question, budget, *meetings.zone)};
  }
  auto built = VX_TRY(ask_context(db, question, project_id, since, until, upcoming, budget, *meetings.zone));
  return built;
}

llm::CompletionRequest ask_request(MeetingState& meetings, const std::string& model, const AskContext& prompt,
                                   const std::vector<ChatMessage>& earlier, const std::string& question) {
  llm::CompletionRequest request;
  request.model = model;
  request.system = answer_language_rule(prompt.system_prompt, question);
  // The history and the new question come last, after today's date and the context. history_text
  // brings its own blank line, so no gap appears when the thread is new.
  request.user = fmt::format("{}\n\n{}\n\n{}User: {}", lines::today_line(*meetings.zone, *meetings.clock), prompt.context,
                             history_text(earlier), question);
  request.timeout_ms = kAskTimeoutMs;
  request.max_tokens = kAskMaxTokens;
  request.temperature = kAskTemperature;
  request.bounded = false;
  return request;
}

}  // namespace

// Answers a free question in the thread that thread_of derives from the meeting and project ids.
// The trimmed question is used throughout: for the stored row, the search, the language rule and
// the prompt.
PageAnswer ask_meetings_command(vorbellix::platform::Shell& app, MeetingState& meetings, const Json& a) {
  constexpr std::string_view name = "ask_meetings";
  const auto given = VX_TRY(args::required_string(name, a, "question"));
  const auto meeting_id = VX_TRY(args::optional_string(name, a, "meetingId"));
  const auto project_id = VX_TRY(args::optional_string(name, a, "projectId"));
  const auto since = VX_TRY(args::optional_i64(name, a, "since"));
  const auto until = VX_TRY(args::optional_i64(name, a, "until"));
  const std::string question(text::trim(given));
  const settings::Settings effective = effective_settings_of(meetings);
  const ChatThread thread = thread_of(meeting_id, project_id);

  // Read before the question is stored; the other way round, the question would reach the model
  // twice, as the last history line and as the closing "User:" line.
  const std::vector<ChatMessage> earlier = VX_TRY(earlier_messages(meetings, thread));
  VX_TRY(add_row(meetings, thread, "user", question));

  std::vector<std::string> upcoming;
  // Skipped when a meeting id is given, as ask_prompt wouldn't use the events.
  if (!meeting_id && project_id) upcoming = VX_TRY(project_upcoming(meetings, effective, *project_id));

  auto chosen = VX_TRY(choose_model(meetings, effective));
  // The model has to be chosen before the context is built, because the word budget depends on
  // whether the provider is the local one.
  const std::size_t budget = chosen.provider_id == session::kLocalProvider ? kLocalAskBudget : kAskBudget;
  const AskContext prompt = VX_TRY(ask_prompt(meetings, question, meeting_id, project_id, since, until, upcoming, budget));

  const llm::CompletionRequest request = ask_request(meetings, chosen.model, prompt, earlier, question);
  const std::string answer = VX_TRY(ask_model(*chosen.provider, request, app, thread, *meetings.clock));
  const ChatMessage stored = VX_TRY(add_row(meetings, thread, "assistant", answer));
  return chat_message_response(stored);
}

// ---- quick actions ------------------------------------------------------------------------------

std::vector<std::string> newest_lines(std::span<const std::string> lines, std::size_t words) {
  if (lines.empty()) return {};
  std::size_t from = lines.size() - 1;
  std::size_t total = text::count_words(lines[from]);
  while (from > 0) {
    const std::size_t next = total + text::count_words(lines[from - 1]);
    if (next > words) break;
    total = next;
    --from;
  }
  return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
}

namespace {

// Cuts at the first ": ", so later ones stay in the text: "Anna: wait: no" gives "wait: no". A
// line without one is returned whole.
std::string_view spoken_part(std::string_view line) {
  const std::size_t at = line.find(": ");
  return at == std::string_view::npos ? line : line.substr(at + 2);
}

}  // namespace

// Runs "missed", which covers what was said since the last catch-up, or "questions", which covers
// the whole meeting. Both use the meeting's own chat thread, with the trimmed label as the user's
// message. The earlier chat isn't sent to the model.
PageAnswer meeting_quick_action_command(vorbellix::platform::Shell& app, MeetingState& meetings, CatchUpMarks& marks,
                                        const Json& a) {
  constexpr std::string_view name = "meeting_quick_action";
  const auto meeting_id = VX_TRY(args::required_string(name, a, "meetingId"));
  const auto action = VX_TRY(args::required_string(name, a, "action"));
  if (action != "missed" && action != "questions")
    return std::unexpected(args::invalid_args_text(name, "action", "expected \"missed\" or \"questions\""));
  const auto label = VX_TRY(args::required_string(name, a, "label"));
  const auto nothing_new = VX_TRY(args::required_string(name, a, "nothingNew"));
  const bool missed = action == "missed";
  const settings::Settings effective = effective_settings_of(meetings);
  const ChatThread thread = MeetingThread{meeting_id};

  store::MeetingDetail detail;
  {
    auto guard = VX_TRY(store::db(meetings.db));
    auto read = VX_TRY_AS(store::read_meeting_detail(ask_db(guard), meeting_id), core::message_of);
    // The meeting is read before the label is stored, so an unreadable meeting id leaves no row in
    // the thread. The block ends the guard here, and add_row below opens its own.
    detail = std::move(read);
  }
  VX_TRY(add_row(meetings, thread, "user", text::trim(label)));

  std::vector<store::Segment> chosen;
  std::optional<std::string> answer;
  if (!missed) {
    chosen = detail.segments;
  } else {
    const std::optional<std::int64_t> mark = marks.get(meeting_id);
    std::size_t others = 0;
    for (const store::Segment& s : detail.segments) {
      // The segment that starts exactly at the mark was part of the previous catch-up, so it is
      // skipped as well. Without a mark, all segments are taken.
      if (mark && s.start_ms <= *mark) continue;
      chosen.push_back(s);
      // Just the words of other speakers count towards there being news; the user's own segments
      // still go into the transcript for the model.
      if (s.speaker != "You") others += text::count_words(s.text);
    }
    // The mark is the start of the meeting's last segment, so the next catch-up begins after it.
    // The check is needed because back() on an empty vector is undefined.
    if (!detail.segments.empty()) marks.set(meeting_id, detail.segments.back().start_ms);
    // With nothing new, or fewer than kNothingNewWords words from others, the caller's own text
    // becomes the answer and no model is chosen or asked.
    if (chosen.empty() || others < kNothingNewWords) answer = nothing_new;
  }

  if (!answer) {
    const std::vector<std::string> all_lines = lines::transcript_lines(chosen);
    const std::vector<std::string> kept = newest_lines(all_lines, kQuickWords);
    auto model = VX_TRY(choose_model(meetings, effective));
    std::vector<std::string_view> spoken;
    // Speaker names are removed for language detection alone, so that they don't sway it; the
    // prompt below is built from the full lines.
    for (const std::string& line : kept) spoken.push_back(spoken_part(line));
    const std::string spoken_text = fmt::format("{}", fmt::join(spoken, "\n"));
    const std::vector<std::string> languages = notes::text_languages(spoken_text);
    // A main language is detected when fewer than two were found. For a mixed transcript it stays
    // unset, and the language rule gets the list to work with.
    const std::optional<std::string> main =
        languages.size() < 2 ? lines::detect_language(spoken_text) : std::optional<std::string>();
    llm::CompletionRequest request;
    request.model = model.model;
    request.system = notes::language_rule(missed ? kMissedPrompt : kQuestionsPrompt, main, languages);
    request.user = fmt::format("Recent meeting transcript:\n{}", fmt::join(kept, "\n"));
    request.timeout_ms = kAskTimeoutMs;
    request.max_tokens = kQuickMaxTokens;
    request.temperature = kAskTemperature;
    answer = VX_TRY(ask_model(*model.provider, request, app, thread, *meetings.clock));
  }
  // Both routes end here, so a ready-made "nothing new" text is stored in the thread just like a
  // model's answer.
  const ChatMessage stored = VX_TRY(add_row(meetings, thread, "assistant", *answer));
  return chat_message_response(stored);
}

}  // namespace vorbellix::meeting::ask
