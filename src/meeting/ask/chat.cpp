/*
 * Keeps chat threads as rows of the chat table and turns one model request into a stream of
 * growing text for the pages. A thread is known by at most one id: thread_of picks the variant,
 * and two small readers split it again into the nullable pair that the SQL and the JSON use.
 * Adding a row or clearing a thread then queues the thread's owner for sync on the same held
 * database. ask_model passes the provider's pieces through a StreamState, which limits how often
 * the pages hear of them; storing the answer is left to its caller.
 */
#include "meeting/ask/chat.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/args.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "meeting/lines/ask_context.hpp"
#include "meeting/store/queries.hpp"
#include "meeting/store/session_db.hpp"
#include "sync/bootstrap/bootstrap.hpp"
#include "sync/capture.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "vorbellix_sync/ids.hpp"

namespace vorbellix::meeting::ask {

namespace {

using core::json::Json;
using core::json::OrderedJson;
using store::MeetingStoreError;
namespace args = core::args;

// The reference is good only while the guard lives, so callers keep the guard in scope until their
// last use of it.
store::MeetingDb& chat_db(store::DbGuard& guard) { return *guard.get(); }

OrderedJson text_or_null(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

// IS instead of = lets a null parameter match a null column; with = the general thread, which
// binds two nulls, would find no rows. Sorting by id keeps the order of insertion even when the
// wall clock was set back between two messages.
constexpr std::string_view kThreadRows =
    "SELECT id, meeting_id, project_id, role, content, created_at FROM chat "
    "WHERE meeting_id IS ?1 AND project_id IS ?2 ORDER BY id";

// Columns are read by position, so this order must stay that of the SELECT in kThreadRows.
db::Result<ChatMessage> chat_message_from_row(const db::Row& row) {
  ChatMessage m;
  m.id = VX_TRY(row.get<std::int64_t>(0));
  m.meeting_id = VX_TRY(row.get<std::optional<std::string>>(1));
  m.project_id = VX_TRY(row.get<std::optional<std::string>>(2));
  m.role = VX_TRY(row.get<std::string>(3));
  m.content = VX_TRY(row.get<std::string>(4));
  m.created_at = VX_TRY(row.get<std::int64_t>(5));
  return m;
}

// The chat rows are already changed by the time this runs, so a failed read is logged and dropped
// instead of failing the command. It dereferences db.sync, which the caller must have checked.
void queue_capture(store::MeetingDb& db, store::Result<sync::capture::CapturedChange> change) {
  if (!change) {
    core::log::warn(store::kLogTarget, "sync: could not read a changed meeting: {}", change.error().message());
    return;
  }
  sync::capture::queue_change(*db.sync, std::move(*change));
}

}  // namespace

ChatThread thread_of(const std::optional<std::string>& meeting_id, const std::optional<std::string>& project_id) {
  if (meeting_id) return MeetingThread{*meeting_id};
  if (project_id) return ProjectThread{*project_id};
  return GeneralThread{};
}

// For one thread, at most one of this and thread_project_id gives a value; both are empty for the
// general thread.
std::optional<std::string> thread_meeting_id(const ChatThread& thread) {
  if (const auto* m = std::get_if<MeetingThread>(&thread)) return m->meeting_id;
  return std::nullopt;
}

std::optional<std::string> thread_project_id(const ChatThread& thread) {
  if (const auto* p = std::get_if<ProjectThread>(&thread)) return p->project_id;
  return std::nullopt;
}

OrderedJson chat_message_json(const ChatMessage& m) {
  OrderedJson o = OrderedJson::object();
  o["id"] = m.id ? OrderedJson(*m.id) : OrderedJson(nullptr);
  o["meeting_id"] = text_or_null(m.meeting_id);
  o["project_id"] = text_or_null(m.project_id);
  o["role"] = m.role;
  o["content"] = m.content;
  o["created_at"] = m.created_at;
  return o;
}

PageAnswer chat_message_response(const ChatMessage& m) {
  return vorbellix::platform::JsonText{core::json::compact(chat_message_json(m))};
}

store::Result<ChatMessage> insert_chat_row(store::MeetingDb& db, const ChatThread& thread, std::string_view role,
                                           std::string_view content, const core::Clock& clock) {
  ChatMessage m;
  m.meeting_id = thread_meeting_id(thread);
  m.project_id = thread_project_id(thread);
  m.role = std::string(role);
  m.content = std::string(content);
  m.created_at = clock.now_ms();
  // A clock before 1970 gives a negative time, and the cast would turn -5 into
  // 18446744073709551611, so such times count as 0. The id is made before the INSERT, so a failure
  // here leaves no row behind.
  auto sync_id = vorbellix_sync::new_sync_id(static_cast<std::uint64_t>(std::max<std::int64_t>(m.created_at, 0)));
  if (!sync_id) return std::unexpected(MeetingStoreError{MeetingStoreError::Kind::SyncId, sync_id.error().message()});
  auto inserted = db::execute(db.conn,
                              "INSERT INTO chat (meeting_id, project_id, role, content, created_at, sync_id) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                              {m.meeting_id, m.project_id, role, content, m.created_at, *sync_id});
  if (!inserted) {
    // A row about a meeting or project that is not there: the store's own sentence for it.
    if (m.meeting_id) {
      VX_TRY(store::read_meeting(db, *m.meeting_id));
    } else if (m.project_id) {
      VX_TRY(store::read_project(db, *m.project_id));
    }
    // Reached when the meeting or project does exist, or the thread is the general one: the INSERT
    // failed for some other reason, so the database's own error is passed on.
    return std::unexpected(MeetingStoreError::database(inserted.error()));
  }
  // This is the connection's latest insert, so it must be read before another statement can insert
  // on the same connection.
  m.id = db.conn.last_insert_rowid();
  queue_chat_sync(db, thread);
  return m;
}

store::Result<std::vector<ChatMessage>> chat_history(store::MeetingDb& db, const ChatThread& thread) {
  std::vector<ChatMessage> out;
  VX_TRY_AS(db::query_all(db.conn, kThreadRows, {thread_meeting_id(thread), thread_project_id(thread)},
                          [&](const db::Row& row) -> db::Status {
                            out.push_back(VX_TRY(chat_message_from_row(row)));
                            return {};
                          }),
            MeetingStoreError::database);
  return out;
}

// Call it after the rows have changed and with the database still held, because the change is read
// from the database here.
void queue_chat_sync(store::MeetingDb& db, const ChatThread& thread) {
  if (!db.sync) return;
  if (const auto* m = std::get_if<MeetingThread>(&thread)) {
    store::queue_meeting_change(db, m->meeting_id);
  } else if (const auto* p = std::get_if<ProjectThread>(&thread)) {
    queue_capture(db, sync::bootstrap::project_change(db, p->project_id));
  } else {
    queue_capture(db, sync::bootstrap::chat_hub_change(db));
  }
}

// The text is the whole answer so far, not the newest piece, so an event that a page misses is
// made good by the next one.
void emit_chat_delta(vorbellix::platform::Shell& app, const ChatThread& thread, std::string_view text) {
  OrderedJson o = OrderedJson::object();
  o["meeting_id"] = text_or_null(thread_meeting_id(thread));
  o["project_id"] = text_or_null(thread_project_id(thread));
  o["text"] = std::string(text);
  app.emit(kChatDeltaEvent, o);
}

// start_ calls the member clock_ because the parameter has been moved from by then; this needs
// clock_ to be declared before start_ in the class.
StreamState::StreamState(Clock clock, Hand hand) : clock_(std::move(clock)), hand_(std::move(hand)), start_(clock_()) {}

// With pieces at 0, 20 and 60 ms reading "Hel", "lo" and " you", the first goes on at once, the
// second is held back, and the third hands on "Hello you". The mutex stays locked during the
// hand-on, so the hand must not call back into this object.
void StreamState::throttle_delta(std::string_view piece) {
  std::lock_guard lock(mutex_);
  if (broken_) return;
  const auto now = clock_();
  if (!first_ && !text::is_blank(piece)) first_ = now - start_;
  text_.append(piece);
  // A reading earlier than the last hand-on also counts as too soon. last_hand_ stays unset until
  // some visible text has gone on, so leading blank pieces do not delay the first word.
  if (last_hand_ && (now < *last_hand_ || now - *last_hand_ < kDeltaInterval) &&
      piece.find('\n') == std::string_view::npos)
    return;
  const std::string_view whole = text::trim(text_);
  if (whole.empty()) return;
  last_hand_ = now;
  // Counts the untrimmed text, so that flush can look at exactly the bytes that came afterwards.
  // After "Hi" and a held-back space it compares 2 with 3, finds only white space in the rest and
  // sends nothing.
  handed_size_ = text_.size();
  // An exception must not travel back through the provider's stream. Once broken_ is set, text_
  // stops growing too, but ask_model still returns the full answer because it takes that from the
  // provider.
  try {
    hand_(std::string(whole));
  } catch (...) {
    broken_ = true;
  }
}

void StreamState::flush() {
  std::lock_guard lock(mutex_);
  if (broken_ || handed_size_ == text_.size()) return;
  const std::string_view whole = text::trim(text_);
  // Only white space came after the last hand-on: the text shown is already the whole answer.
  if (whole.empty() || text::is_blank(std::string_view(text_).substr(handed_size_))) return;
  handed_size_ = text_.size();
  try {
    hand_(std::string(whole));
  } catch (...) {
    broken_ = true;
  }
}

std::optional<std::chrono::nanoseconds> StreamState::first_piece() const {
  std::lock_guard lock(mutex_);
  return first_;
}

// Returns a copy made under the lock, so it stays whole while another thread appends.
std::string StreamState::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::expected<std::string, std::string> ask_model(const llm::LlmProvider& provider, const llm::CompletionRequest& request,
                                                  vorbellix::platform::Shell& app, const ChatThread& thread,
                                                  const core::Clock& clock) {
  const StreamState::Clock steady = [&clock] { return clock.steady(); };
  const auto started = steady();
  // Both callbacks hold references to locals and parameters of this function, so the provider must
  // not call them after stream has returned.
  StreamState state(steady, [&app, &thread](const std::string& text) { emit_chat_delta(app, thread, text); });
  auto answer = provider.stream(request, [&state](std::string_view piece) { state.throttle_delta(piece); });
  // A failed answer gets no closing hand-on: the pages keep the last text they were given and the
  // caller gets the error.
  if (answer) state.flush();
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto first = state.first_piece();
  const std::string first_text = first ? fmt::format("{} ms", duration_cast<milliseconds>(*first).count()) : "none";
  // The log gets the length of the answer, counted in characters and not bytes, never its words.
  const std::string outcome = answer ? fmt::format("{} chars", text::char_count(text::trim(*answer))) : "fail";
  core::log::info(lines::kAskLog, "chat answer via {} ({}): first text after {}, done after {} ms, {}", provider.id(),
                  request.model, first_text, duration_cast<milliseconds>(steady() - started).count(), outcome);
  if (!answer) return std::unexpected(answer.error().message());
  return std::string(text::trim(*answer));
}

PageAnswer meeting_chat_command(MeetingState& meetings, const Json& a) {
  constexpr std::string_view name = "meeting_chat";
  const auto meeting_id = VX_TRY(args::optional_string(name, a, "meetingId"));
  const auto project_id = VX_TRY(args::optional_string(name, a, "projectId"));
  store::Result<std::vector<ChatMessage>> rows;
  {
    // The inner scope frees the database before the rows are turned into JSON.
    auto guard = VX_TRY(store::db(meetings.db));
    rows = chat_history(chat_db(guard), thread_of(meeting_id, project_id));
  }
  if (!rows) return std::unexpected(rows.error().message());
  OrderedJson out = OrderedJson::array();
  for (const ChatMessage& m : *rows) out.push_back(chat_message_json(m));
  return vorbellix::platform::JsonText{core::json::compact(out)};
}

PageAnswer chat_threads_command(MeetingState& meetings, const Json&) {
  OrderedJson out = OrderedJson::array();
  auto guard = VX_TRY(store::db(meetings.db));
  store::MeetingDb& db = chat_db(guard);
  // GROUP BY treats nulls as equal, so all rows of the general thread form one group. The title is
  // the thread's first user message, or its first message of either role when the user wrote none.
  // Threads with the same latest time are ordered by their highest row id, newest first.
  VX_TRY_AS(db::query_all(
      db.conn,
      "SELECT c.meeting_id, c.project_id, "
      "COALESCE((SELECT u.content FROM chat u WHERE u.meeting_id IS c.meeting_id AND u.project_id IS c.project_id "
      "AND u.role = 'user' ORDER BY u.id LIMIT 1), "
      "(SELECT f.content FROM chat f WHERE f.meeting_id IS c.meeting_id AND f.project_id IS c.project_id "
      "ORDER BY f.id LIMIT 1)), "
      "CASE WHEN c.meeting_id IS NOT NULL THEN m.title WHEN c.project_id IS NOT NULL THEN p.name END, "
      "MAX(c.created_at) "
      "FROM chat c LEFT JOIN meetings m ON m.id = c.meeting_id LEFT JOIN projects p ON p.id = c.project_id "
      "GROUP BY c.meeting_id, c.project_id ORDER BY MAX(c.created_at) DESC, MAX(c.id) DESC LIMIT ?1",
      {std::int64_t(kThreadListLimit)}, [&](const db::Row& row) -> db::Status {
        OrderedJson o = OrderedJson::object();
        o["meeting_id"] = text_or_null(VX_TRY(row.get<std::optional<std::string>>(0)));
        o["project_id"] = text_or_null(VX_TRY(row.get<std::optional<std::string>>(1)));
        o["title"] = VX_TRY(row.get<std::optional<std::string>>(2)).value_or("");
        // Null for the general thread, and also when the LEFT JOIN finds no meeting or project for
        // the id.
        o["about"] = text_or_null(VX_TRY(row.get<std::optional<std::string>>(3)));
        o["updated_at"] = VX_TRY(row.get<std::int64_t>(4));
        out.push_back(std::move(o));
        return {};
      }),
            store::database_failure);
  return vorbellix::platform::JsonText{core::json::compact(out)};
}

PageAnswer clear_meeting_chat_command(MeetingState& meetings, const Json& a) {
  constexpr std::string_view name = "clear_meeting_chat";
  const auto meeting_id = VX_TRY(args::optional_string(name, a, "meetingId"));
  const auto project_id = VX_TRY(args::optional_string(name, a, "projectId"));
  // With neither id given this is the general thread, so the DELETE removes only rows whose two
  // ids are both null, not the whole table.
  const ChatThread thread = thread_of(meeting_id, project_id);
  auto guard = VX_TRY(store::db(meetings.db));
  store::MeetingDb& db = chat_db(guard);
  VX_TRY_AS(db::execute(db.conn, "DELETE FROM chat WHERE meeting_id IS ?1 AND project_id IS ?2",
                        {thread_meeting_id(thread), thread_project_id(thread)}),
            store::database_failure);
  // Runs even when no row was deleted; clearing an empty thread is not an error.
  queue_chat_sync(db, thread);
  return vorbellix::platform::JsonText{"null"};
}

}  // namespace vorbellix::meeting::ask
