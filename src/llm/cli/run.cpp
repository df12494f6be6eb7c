/*
 * Runs one agent request as a child process and returns its two output files and exit success as
 * an Outcome. spawn_and_wait queues at a Gate, opens the files, starts the child, writes the
 * request and waits, with one deadline covering everything after the start. When a delta callback
 * is given, StreamReader follows the growing answer file and passes on the text that
 * parse_stream_json finds in each line. cli_failure and classify_failure separately turn an
 * agent's error text into an LlmError.
 */
#include "llm/cli/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "core/ascii.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::llm::cli::run {

namespace {

using Clock = std::chrono::steady_clock;
// The pause between two looks at the answer file while streaming; a longer one delays the pieces,
// a shorter one wakes the thread more often.
constexpr auto kTick = std::chrono::milliseconds(40);

// The first `n` characters of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  // Each round takes one lead byte and the continuation bytes after it, so a cut does not split a
  // character: two characters of "aéb" are three bytes.
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(text.substr(0, i));
}


// Lines without their line feed and a carriage return before it.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, which must outlive them. "a\r\nb\r" gives "a" and "b\r", since only
  // a carriage return before a line feed is dropped; a final line feed adds no empty line.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

Deadline deadline_after(std::uint64_t ms) {
  // A limit too large for the clock means no deadline.
  constexpr std::uint64_t kLongest = std::uint64_t{1} << 50;
  if (ms > kLongest) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(ms);
}

// Reads what was appended to stdout.txt and hands each complete line on.
class StreamReader {
 public:
  // The callback is held by reference and must outlive the reader.
  StreamReader(int fd, const DeltaFn& on_delta) : fd_(fd), on_delta_(on_delta) {}
  void read_more() {
    char chunk[65536];
    while (true) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // End of file only means nothing more for now: the child may still append, and the next call
      // goes on from the same position.
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    // With "ab\ncd" in the buffer, "ab\n" is handed on and "cd" stays until its line feed arrives.
    // Handed lines are erased together after the loop, which saves moving the rest for each line.
    std::size_t start = 0;
    for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n', start)) {
      hand(std::string_view(buffer_).substr(start, nl + 1 - start));
      start = nl + 1;
    }
    buffer_.erase(0, start);
  }
  // For use after the exit only: the remainder is treated as a full line even without a line feed,
  // which would cut a line still being written.
  void finish() {
    read_more();
    if (!buffer_.empty()) hand(buffer_);
    buffer_.clear();
  }

 private:
  void hand(std::string_view line) {
    // Conversion works on a whole line, so a character split between two reads is joined again
    // before it is decoded.
    if (auto piece = parse_stream_json(text::lossy_utf8(line))) on_delta_(*piece);
  }
  int fd_;
  const DeltaFn& on_delta_;
  std::string buffer_;
};

}  // namespace

void Gate::acquire() {
  std::unique_lock<std::mutex> l(m_);
  ++waiting_;
  // The condition is checked again after each wake-up, so a spurious one takes no permit. There is
  // no time limit on this wait.
  cv_.wait(l, [&] { return available_ > 0; });
  --waiting_;
  --available_;
}

void Gate::release() {
  {
    std::lock_guard<std::mutex> l(m_);
    ++available_;
  }
  // One permit came back, so one waiter is enough; notifying after the unlock lets it take the
  // mutex at once.
  cv_.notify_one();
}

int Gate::available() const {
  std::lock_guard<std::mutex> l(m_);
  return available_;
}

int Gate::waiting() const {
  std::lock_guard<std::mutex> l(m_);
  return waiting_;
}

// The words are sought anywhere in the lower-cased text, so "Please Log In" gives the unauthorized
// error, which carries the agent's name instead of the text. Other text is kept up to 300
// characters.
LlmError classify_failure(std::string_view display_name, std::string_view text) {
  const std::string lower = core::ascii::lower(text);
  for (const char* word : {"login", "log in", "logged in", "sign in", "401", "unauthor"}) {
    if (lower.find(word) != std::string::npos) return LlmError::unauthorized(std::string(display_name));
  }
  return LlmError::provider(first_chars(text, 300));
}

// Prefers the first line starting with "ERROR:", then the first line that is not blank, then "no
// answer". From "note\nERROR: not logged in" it takes "not logged in", which classify_failure
// turns into the unauthorized error.
LlmError cli_failure(CliTool tool, std::string_view stderr_text) {
  const auto lines = lines_of(stderr_text);
  std::optional<std::string_view> chosen;
  for (auto line : lines) {
    if (line.size() >= 6 && line.starts_with("ERROR:")) {
      chosen = line;
      break;
    }
  }
  if (!chosen) {
    for (auto line : lines) {
      if (!text::is_blank(line)) {
        chosen = line;
        break;
      }
    }
  }
  std::string_view text = chosen.value_or("no answer");
  while (text.starts_with("ERROR:")) text.remove_prefix(6);
  return classify_failure(display_name(tool), text::trim(text));
}

// Accepts a stream_event whose event is a content_block_delta with a text_delta inside; a text of
// "Hi" there gives "Hi". Other lines, malformed ones included, give nothing and raise no error.
std::optional<std::string> parse_stream_json(std::string_view line) {
  // A cheap search that spares most other lines the JSON parse; the exact checks follow below.
  if (line.find("\"content_block_delta\"") == std::string_view::npos) return std::nullopt;
  auto value = core::json::parse(line);
  if (!value || !value->is_object()) return std::nullopt;
  const auto& v = *value;
  auto str_is = [](const core::json::Json& o, const char* key, std::string_view want) {
    const auto it = o.find(key);
    return it != o.end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  if (!str_is(v, "type", "stream_event")) return std::nullopt;
  const auto event = v.find("event");
  if (event == v.end() || !event->is_object() || !str_is(*event, "type", "content_block_delta")) return std::nullopt;
  const auto delta = event->find("delta");
  if (delta == event->end() || !delta->is_object() || !str_is(*delta, "type", "text_delta")) return std::nullopt;
  const auto text = delta->find("text");
  if (text == delta->end() || !text->is_string()) return std::nullopt;
  std::string piece = text->get<std::string>();
  if (piece.empty()) return std::nullopt;
  return piece;
}

namespace {

// Waits for the child to exit; answers whether it succeeded. A failure or the deadline ends the child.
LlmResult<bool> wait_for_exit(Child& child, const Deadline& deadline, const ChildRun& run) {
  // The result has three layers: a failure of the wait itself, an empty value when the deadline
  // came first, and otherwise whether the exit status was 0.
  auto exited = child.wait(deadline);
  if (!exited) {
    child.kill_group();
    return std::unexpected(LlmError::provider(exited.error().text));
  }
  if (!*exited) {
    child.kill_group();
    return std::unexpected(LlmError::timeout(run.timeout_ms));
  }
  return **exited;
}

// As `wait_for_exit`, passing what the child writes to its answer file on as it comes.
LlmResult<bool> stream_until_exit(Child& child, const Deadline& deadline, const ChildRun& run,
                                  const std::filesystem::path& answer) {
  // Opening the file anew gives the reader a position of its own, so reading does not move the
  // place where the child writes.
  const int fd = ::open(answer.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    child.kill_group();
    return std::unexpected(LlmError::provider(std::string("could not read the answer: ") + std::strerror(errno)));
  }
  StreamReader reader(fd, *run.on_delta);
  for (;;) {
    Deadline tick = Clock::now() + kTick;
    // With 15 ms left the wait lasts 15 ms instead of the full 40, so the deadline is not overrun
    // by a tick.
    if (deadline && *deadline < *tick) tick = deadline;
    auto exited = child.wait(tick);
    if (!exited) {
      ::close(fd);
      child.kill_group();
      return std::unexpected(LlmError::provider(exited.error().text));
    }
    if (*exited) {
      // Picks up what the child wrote between the last look and its exit.
      reader.finish();
      ::close(fd);
      return **exited;
    }
    // An empty wait usually means only that the tick ended; it is a timeout once the real deadline
    // has passed.
    if (deadline && Clock::now() >= *deadline) {
      ::close(fd);
      child.kill_group();
      return std::unexpected(LlmError::timeout(run.timeout_ms));
    }
    reader.read_more();
  }
}

}  // namespace

LlmResult<Outcome> spawn_and_wait(const ChildRun& run, Gate& gate) {
  // The permit comes first, so a queued request opens no files and starts no process, and its time
  // in the queue does not count towards the timeout.
  Permit permit(gate);
  auto files = open_output_files(run.folder);
  if (!files) return std::unexpected(LlmError::provider("could not prepare the request: " + files.error().text));
  SpawnSpec spec{run.program, run.args, run.folder, run.env, files->out_fd, files->err_fd, true};
  auto child = Child::spawn(spec);
  if (!child) {
    return std::unexpected(LlmError::message_of("could not start " + run.program.string() + ": " + child.error().text));
  }
  // The deadline counts from the start, so an agent that never reads its input cannot hold the
  // run past it.
  const Deadline deadline = deadline_after(run.timeout_ms);
  // All input is written before any output is read. This cannot lock up the two processes, because
  // the child's output goes to files, which do not fill up like a pipe.
  auto written = child->write_stdin(run.stdin_text, deadline);
  if (!written) {
    child->kill_group();
    return std::unexpected(LlmError::provider("could not send the request: " + written.error().text));
  }
  if (!*written) {
    child->kill_group();
    return std::unexpected(LlmError::timeout(run.timeout_ms));
  }
  // An unsuccessful exit is not an error here: it is passed on in the Outcome together with both
  // texts.
  const bool success = run.on_delta == nullptr ? VX_TRY(wait_for_exit(*child, deadline, run))
                                               : VX_TRY(stream_until_exit(*child, deadline, run, files->out));
  return Outcome{read_lossy(files->out), read_lossy(files->err), success};
}

}  // namespace vorbellix::llm::cli::run
