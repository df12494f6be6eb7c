#pragma once
// Chat threads about one meeting, one project or all meetings: their rows in meetings.sqlite, the
// thread list, the hand-over of a changed thread to sync, and one streamed model answer whose
// growing text reaches the pages as "meeting://chat-delta".
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_fwd.hpp"
#include "llm/provider.hpp"
#include "meeting/session/state.hpp"
#include "meeting/store/store.hpp"
#include "platform/shell.hpp"

namespace vorbellix::meeting::ask {

using vorbellix::platform::PageAnswer;

inline constexpr std::string_view kChatDeltaEvent = "meeting://chat-delta";
inline constexpr std::size_t kThreadListLimit = 50;
inline constexpr std::chrono::nanoseconds kDeltaInterval{50'000'000};

struct MeetingThread {
  std::string meeting_id;
  bool operator==(const MeetingThread&) const = default;
};
struct ProjectThread {
  std::string project_id;
  bool operator==(const ProjectThread&) const = default;
};
struct GeneralThread {
  bool operator==(const GeneralThread&) const = default;
};
using ChatThread = std::variant<MeetingThread, ProjectThread, GeneralThread>;

// A meeting id gives its thread (a project id beside it is not used); else a project id; else the
// general thread.
ChatThread thread_of(const std::optional<std::string>& meeting_id, const std::optional<std::string>& project_id);
std::optional<std::string> thread_meeting_id(const ChatThread& thread);
std::optional<std::string> thread_project_id(const ChatThread& thread);

struct ChatMessage {
  std::optional<std::int64_t> id;
  std::optional<std::string> meeting_id;
  std::optional<std::string> project_id;
  std::string role;  // "user" or "assistant"
  std::string content;
  std::int64_t created_at = 0;
  bool operator==(const ChatMessage&) const = default;
};

// {"id", "meeting_id", "project_id", "role", "content", "created_at"}
core::json::OrderedJson chat_message_json(const ChatMessage& m);
[[nodiscard]] PageAnswer chat_message_response(const ChatMessage& m);

// The new row, made now on `clock` (its sync id from its time), with the thread queued for sync.
[[nodiscard]] store::Result<ChatMessage> insert_chat_row(store::MeetingDb& db, const ChatThread& thread,
                                                         std::string_view role, std::string_view content,
                                                         const core::Clock& clock);
// Oldest first.
[[nodiscard]] store::Result<std::vector<ChatMessage>> chat_history(store::MeetingDb& db, const ChatThread& thread);
// The owner of the thread (its meeting, its project, or the general thread) to sync capture, when
// it is attached; failures are logged.
void queue_chat_sync(store::MeetingDb& db, const ChatThread& thread);

void emit_chat_delta(vorbellix::platform::Shell& app, const ChatThread& thread, std::string_view text);

// What one streamed answer has received so far.
class StreamState {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Hand = std::function<void(const std::string&)>;
  StreamState(Clock clock, Hand hand);

  // One piece of the answer, in order: appended; the whole text so far is handed on at once for the
  // first non-blank piece and for a piece holding a line feed, else at most every 50 ms.
  void throttle_delta(std::string_view piece);
  // The answer has ended: the whole text goes on once more unless the last hand-on already held it,
  // so the page never keeps a piece that the throttle held back.
  void flush();
  // The delay from the start to the first non-blank piece, when one came.
  std::optional<std::chrono::nanoseconds> first_piece() const;
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  Clock clock_;
  Hand hand_;
  std::chrono::steady_clock::time_point start_;
  std::optional<std::chrono::nanoseconds> first_;
  std::optional<std::chrono::steady_clock::time_point> last_hand_;
  std::string text_;
  std::size_t handed_size_ = 0;  // how much of `text_` the last hand-on held
  bool broken_ = false;  // a hand-on failed: later pieces are ignored
};

// Streams the request through the provider, handing the growing text to the thread's deltas; the
// answer trimmed, or the provider's error text. The pieces are timed on `clock`'s monotonic time.
[[nodiscard]] std::expected<std::string, std::string> ask_model(const llm::LlmProvider& provider,
                                                                const llm::CompletionRequest& request,
                                                                vorbellix::platform::Shell& app, const ChatThread& thread,
                                                                const core::Clock& clock);

// Commands.
[[nodiscard]] PageAnswer meeting_chat_command(MeetingState& meetings, const core::json::Json& args);
[[nodiscard]] PageAnswer chat_threads_command(MeetingState& meetings, const core::json::Json& args);
[[nodiscard]] PageAnswer clear_meeting_chat_command(MeetingState& meetings, const core::json::Json& args);

}  // namespace vorbellix::meeting::ask
