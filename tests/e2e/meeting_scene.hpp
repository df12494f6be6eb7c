#pragma once
// What a meeting test reads and drives besides a dictation's scene: the rows of meetings.sqlite and
// the meeting's folder, the application's windows through the desktop's accessibility bus (the
// element a user sees by its role and name, pressed with the real pointer where it shows), and a
// model server on Ollama's address that answers the notetaker's prompts.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/harness.hpp"
#include "fakes/fake_server.hpp"

struct _XDisplay;

namespace vorbellix::platform {
class Accessibility;
class Element;
}  // namespace vorbellix::platform

namespace vorbellix::e2e {

struct StoredMeeting {
  std::string id;
  std::string title;
  std::string status;
  std::optional<std::string> detail;
  std::optional<std::string> summary;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at;
  bool has_system_audio = false;
  // The calendar meeting the notes are tied to.
  std::optional<std::string> calendar_event_id;
};

struct StoredLine {
  std::int64_t id = 0;
  std::string source;
  std::string speaker;
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

struct StoredTodo {
  std::string title;
  std::optional<std::string> owner;
};

// meetings.sqlite of the scene's profile, read as another process reads it while the application writes.
class MeetingStore {
 public:
  explicit MeetingStore(const Scene& scene) : scene_(scene) {}

  std::vector<StoredMeeting> meetings() const;
  std::optional<StoredMeeting> meeting(std::string_view id) const;
  std::vector<StoredLine> lines(std::string_view id) const;
  std::vector<StoredTodo> todos(std::string_view id) const;
  // The meeting's search row holds `text` in its transcript.
  bool searchable(std::string_view id, std::string_view text) const;
  // The meeting's folder (mic.pcm, system.pcm, audio.wav).
  std::filesystem::path folder(std::string_view id) const;

 private:
  const Scene& scene_;
};

// The application's windows as the accessibility bus shows them.
class AppUi {
 public:
  AppUi();
  ~AppUi();

  // The first element of `role` ("AXButton", "AXTextField"; empty for any) named `name` in any window of
  // the process, waited for up to `limit`; null when none came.
  std::shared_ptr<platform::Element> find(int pid, std::string_view role, std::string_view name, milliseconds limit);
  // Finds the element and clicks the middle of it with the pointer (or, when the bus gives no place for
  // it, asks for its action); whether it was found.
  bool press(int pid, std::string_view role, std::string_view name, milliseconds limit);
  // Clicks the smallest element on screen whose name or text holds `text`; whether one was found.
  bool click_text(int pid, std::string_view text, milliseconds limit);
  // Clicks the middle of an element where the screen shows it, rolling its window with the wheel first
  // when it lies outside what the window shows; false when the bus gives no place.
  static bool click(const std::shared_ptr<platform::Element>& e);
  // Waits for an element of `role` anywhere in the process's windows.
  bool wait_for_role(int pid, std::string_view role, milliseconds limit);
  // Every name and text the process's windows show, one per line, for waits and failure messages;
  // with `window`, those of the window of that title only (none when it is not on the bus).
  std::string texts(int pid, std::string_view window = {});
  // Waits until the windows (or the one of title `window`) show `text` somewhere.
  bool wait_for_text(int pid, std::string_view text, milliseconds limit, std::string_view window = {});

 private:
  std::shared_ptr<platform::Accessibility> ax_;
};

// A model server where the application looks for Ollama (127.0.0.1:11434), speaking the
// OpenAI-compatible chat API: a title, notes with action items, line translations, a live meeting's
// catch-up and answers to questions about a meeting (written as they come when asked so), each answer
// after a short think. Every third translation request fails, so a page sees failed lines too, and
// every request for Japanese fails, so translation into it stops.
class FakeModelServer {
 public:
  static constexpr std::string_view kTitle = "Mat planning with the cat";
  static constexpr std::string_view kNotes = "### Overview\nThe cat sat on a mat.";
  static constexpr std::string_view kAction = "sat on a mat";
  static constexpr std::string_view kTranslated = "Le chat est assis sur un tapis";
  // The answer to a question whose prompt holds the transcript's "sat on a mat".
  static constexpr std::string_view kAnswer = "The cat sat on the mat by the door";
  // The catch-up of a live meeting whose latest lines hold "sat on a mat".
  static constexpr std::string_view kCaughtUp = "They said the cat sat on a mat, four times";

  FakeModelServer();
  std::string failure() const { return failure_; }
  // The server's own time spent answering, and the prompts of each kind seen so far.
  milliseconds busy() const;
  int seen(std::string_view kind) const;

 private:
  testing::FakeReply answer(const testing::RecordedRequest& request);

  std::unique_ptr<testing::FakeServer> server_;
  std::string failure_;
  mutable std::mutex m_;
  milliseconds busy_{0};
  std::vector<std::string> kinds_;
};

// A browser's window showing a meeting tab, owned by this process and listed as the window manager
// lists its clients (the test display has no window manager), with a recorder of the sound server
// among this process's children, as a browser's audio process is.
class CallWindow {
 public:
  CallWindow(const char* title, const std::string& server, const std::filesystem::path& work);
  ~CallWindow();
  CallWindow(const CallWindow&) = delete;
  CallWindow& operator=(const CallWindow&) = delete;
  bool ok() const;
  // The tab is closed: the window goes and its audio with it.
  void close();

 private:
  void list(bool shown);
  _XDisplay* display_ = nullptr;
  unsigned long window_ = 0;
  std::unique_ptr<Process> recorder_;
};

// A picture of the whole screen as a PNG file; whether it was written.
bool screenshot(const std::filesystem::path& png);

// The title of the shown window that the shown top-level window titled `title` is transient for: the
// empty text when it is transient for none shown, nothing when no such window is shown.
std::optional<std::string> transient_owner(std::string_view title);

// Types `text` (lower-case letters, digits, "/", ".", "-" and spaces) key by key.
void type_text(Keyboard& keys, std::string_view text);

// Speech for the other side of a call, in a voice of its own.
std::vector<float> far_speech(std::string_view voice, std::string_view words);

}  // namespace vorbellix::e2e
