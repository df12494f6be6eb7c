#pragma once
// The edit watch: for up to a minute after a dictation was pasted into another application, the
// pasted stretch of the field is re-read every 2 seconds on the main thread; when the user changed
// it, the edited text and the corrections it teaches are kept with the dictation's history row.
//
// The watch itself holds no platform or storage code: the reader, the store and the announcement
// come in as hooks, so the loop runs the same over the desktop and in tests.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/clock.hpp"

namespace vorbellix::dictionary::observe {

inline constexpr std::string_view kLogTarget = "vorbellix_lib::dictionary::observe";
inline constexpr std::string_view kSuggestionsEvent = "dictionary://suggestions";
inline constexpr std::chrono::seconds kWatchFor{60};
inline constexpr std::chrono::seconds kReadEvery{2};

// One re-read of the pasted stretch: its current text; Stop, the field no longer holds an edit of
// the paste (or is a password field) and the watch ends; Retry, nothing could be read this time.
struct Edited {
  std::string text;
  bool operator==(const Edited&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
struct Retry {
  bool operator==(const Retry&) const = default;
};
using EditReadResult = std::variant<Edited, Stop, Retry>;

// The channel that ends a watch. A message asks for one last read; closing the channel (dropping
// the sender) ends the watch without another read.
class StopSender;
class StopReceiver {
 public:
  enum class Signal { Message, Closed, TimedOut };
  // Waits up to `limit` for a message, the channel's close or a stop request (which counts as
  // closed). A message waiting is taken before the close is seen.
  Signal wait_for(std::chrono::milliseconds limit, const std::stop_token& stop = {});

  struct Shared {
    std::mutex m;
    std::condition_variable_any changed;
    unsigned messages = 0;
    bool closed = false;
  };
  explicit StopReceiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

 private:
  std::shared_ptr<Shared> shared_;
};

class StopSender {
 public:
  explicit StopSender(std::shared_ptr<StopReceiver::Shared> shared) : shared_(std::move(shared)) {}
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  // Closes the channel.
  ~StopSender();
  void send();

 private:
  std::shared_ptr<StopReceiver::Shared> shared_;
};

std::pair<std::shared_ptr<StopSender>, StopReceiver> stop_channel();

// What keeping an edit did: written, or nothing written because no history store is open (or its
// lock is poisoned). A failed write is the store's error text.
enum class Kept { Written, NoStore };

struct WatchHooks {
  // Reads the field; runs on the main thread.
  std::function<EditReadResult()> read;
  // Waits for the stop channel (every 2 seconds in the real watch).
  std::function<StopReceiver::Signal(std::chrono::milliseconds)> wait;
  // Whether the settings, as they are when the watch ends, still allow learning from edits.
  std::function<bool()> learning_allowed;
  // Keeps the edited text (trimmed) and the corrections' stored form (none for no correction).
  std::function<std::expected<Kept, std::string>(const std::string& edited, const std::optional<std::string>& corrections)>
      store;
  // Tells the web front end that the dictionary suggestions may have changed.
  std::function<void()> announce;
};

// The thread body of one watch over the text that was pasted, its minute measured on `clock`.
// Returns when the watch ends.
void watch_edits(const WatchHooks& hooks, const std::string& pasted, const core::Clock& clock);

}  // namespace vorbellix::dictionary::observe
