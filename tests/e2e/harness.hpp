#pragma once
// The scene of an end-to-end dictation on the test display: a private PulseAudio daemon whose default
// source is a pipe that this process feeds (silence, or speech on demand), a GTK window with a focused
// text field, and the real application started from the build with its own home folders, its own
// settings and a generated speech model whose transcript is known. Keys reach the X server through
// XTest, as a keyboard's would.
//
// Every process the scene starts runs in its own process group, is told to die with this process
// (PR_SET_PDEATHSIG), and is ended, the group with it, when the scene goes, so a failing or killed
// test leaves nothing running.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/temp_home.hpp"

namespace vorbellix::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One started program, with its output in `log`.
class Process {
 public:
  Process(std::vector<std::string> argv, fs::path log, std::vector<std::pair<std::string, std::string>> env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  bool running();
  // The exit code once it ended within `limit` (a signal counts as 128 + its number), else none.
  std::optional<int> wait(milliseconds limit);
  // SIGTERM to the process group, SIGKILL to it once `grace` passed.
  void stop(milliseconds grace = std::chrono::seconds(5));
  // A signal to the process alone (its helpers are left to it).
  void signal(int number);
  // SIGKILL to the process group, and the wait for its end.
  void kill();
  int pid() const { return pid_; }
  const fs::path& log() const { return log_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path log_;
};

// Runs a program to its end (at most `limit`, then it is killed); its exit code, or none.
std::optional<int> run_program(std::vector<std::string> argv, const fs::path& log, milliseconds limit);

// The last `lines` lines of a text file.
std::string tail(const fs::path& file, std::size_t lines = 40);

// A PulseAudio daemon of the test's own: runtime folder, socket and modules from a script, no system or
// user configuration. Its default source is a pipe (the microphone) fed at a microphone's pace from a
// thread here; a second pipe, "the other side" of a call, plays into the default output, whose monitor
// carries it. What the other side says can come back into the microphone, later and quieter, as
// loudspeakers put it there.
class PrivatePulse {
 public:
  static constexpr std::uint32_t kRate = 16000;

  explicit PrivatePulse(const fs::path& dir);
  ~PrivatePulse();

  const std::optional<std::string>& failure() const { return failure_; }
  // "unix:<socket>", for PULSE_SERVER.
  std::string server() const { return "unix:" + socket_.string(); }
  // Queues speech after whatever is still queued; silence flows whenever the queue is empty.
  void speak(std::vector<float> samples);
  // The same for the other side of a call.
  void speak_far(std::vector<float> samples);
  // How loud the other side comes back into the microphone (0 = not at all), and how much later.
  void set_echo(float gain, milliseconds delay);
  // Waits until every queued sample went into the pipe; the instant the last one did.
  std::optional<Clock::time_point> wait_spoken(milliseconds limit);
  std::optional<Clock::time_point> wait_far_spoken(milliseconds limit);
  // Waits until the sound server has read the microphone's pipe past the last queued sample, so the
  // speech is the server's and no longer waits in the pipe; whether it did within `limit`.
  bool wait_taken(milliseconds limit);

 private:
  // One pipe source and the speech queued for it.
  struct Line {
    fs::path fifo;
    int fd = -1;
    std::vector<float> queue;
    std::size_t at = 0;
    std::optional<Clock::time_point> spoken_at;
    // Bytes written into the pipe so far, and how many of them there were once the queue was spoken.
    std::uint64_t written = 0;
    std::optional<std::uint64_t> spoken_bytes;
  };
  void pump(std::stop_token stop);
  void queue_on(Line& line, std::vector<float> samples);
  std::optional<Clock::time_point> wait_on(Line& line, milliseconds limit);

  fs::path dir_;
  fs::path socket_;
  std::unique_ptr<Process> daemon_;
  std::optional<std::string> failure_;
  std::mutex m_;
  Line mic_;
  Line far_;
  float echo_gain_ = 0.0f;
  std::size_t echo_delay_ = 0;  // samples
  std::jthread pump_;
};

// Key presses through XTest on the display of DISPLAY.
class Keyboard {
 public:
  Keyboard();
  ~Keyboard();
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  const std::optional<std::string>& failure() const { return failure_; }
  // Turns the server's auto-repeat on or off (as `xset r on` and `xset r off` do) and answers
  // whether the server now has it so.
  bool set_auto_repeat(bool on);
  // X keysym names: "Alt_L", "space", "Shift_L", "a".
  void press(std::string_view key);
  void release(std::string_view key);
  // Presses the keys in order, then releases them in reverse.
  void tap(const std::vector<std::string_view>& keys, milliseconds hold = milliseconds(60));
  // Types ASCII text key by key (Shift for capitals and the shifted marks of a US layout).
  void type(std::string_view text);
  void focus(unsigned long window);
  unsigned long focused();
  // The text on the clipboard (the CLIPBOARD selection, as UTF-8), asked of its owner as a paste
  // would; none when nobody owns it or it gave no text within `limit`.
  std::optional<std::string> clipboard_text(milliseconds limit = milliseconds(2000));
  // Waits until no Ctrl, Shift or Alt key is down on the server (an application's paste holds Ctrl
  // a moment after its text arrived); whether they all were up within `limit`.
  bool wait_modifiers_up(milliseconds limit);
  // Whether another client holds a grab of the key with exactly these modifiers: this client's own
  // grab of it is refused. `shift` adds Shift to Alt.
  bool alt_grabbed(std::string_view key, bool shift);

 private:
  void send(std::string_view key, bool down);
  void* display_ = nullptr;  // Display*, kept out of the header: Xlib's macros break others
  std::optional<std::string> failure_;
};

// One row of the entries table of history.sqlite.
struct HistoryRow {
  std::string raw_text;
  std::optional<std::string> polished_text;
  std::optional<std::string> stt_provider;
  std::optional<std::string> latency_ms_json;
  bool injected_ok = false;
  // The kept recording's length; a side job fills it in shortly after the row is written.
  std::optional<std::int64_t> audio_ms;
  // What the user left of the pasted text in the field, and the corrections learned from it (JSON).
  std::optional<std::string> edited_text;
  std::optional<std::string> corrections;
  // The language the dictation was heard in.
  std::optional<std::string> language;
};

// What a scene sets up besides a dictation's needs.
struct SceneOptions {
  // The meeting's voice models in the models folder: the live voice model and the two that refine the
  // other side's speakers (generated graphs with random weights).
  bool meeting_models = false;
  // The other side of a call comes back into the microphone this loud (0 = not at all), this much later.
  float echo_gain = 0.0f;
  milliseconds echo_delay{0};
  // The target window shows its text field on the accessibility bus (off: as an application that
  // offers none, whose selection only a copy reads).
  bool target_accessible = true;
};

// How a scene's application is asked to end: the menu-bar item's "Quit Vorbellix", as a user quits it,
// or a termination signal, as a log-out or a shutdown ends it.
enum class Ending { Menu, Signal };

// The application runs beside a panel's status-notifier watcher, as on a desktop with a panel, so its
// menu-bar item's menu is on the session bus.
class Scene {
 public:
  // The settings document the application starts with is the scene's base plus `settings` (a JSON
  // object, merged key by key). The logs stay in <build>/artifacts/e2e/<name>.
  Scene(std::string_view name, std::string_view settings, SceneOptions options = {});
  // An application still running is ended as end_app does it, from the menu, and an unclean end is
  // the running test's failure: every road and scene ends the program as its user does.
  ~Scene();
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // Why the scene could not be set up; none when everything runs.
  const std::optional<std::string>& failure() const { return failure_; }

  Keyboard& keys() { return *keys_; }
  PrivatePulse& pulse() { return *pulse_; }
  const std::vector<float>& speech() const { return speech_; }

  std::string window_text() const;
  // Waits until the window's text is `expected`; the text seen last.
  std::string wait_for_text(std::string_view expected, milliseconds limit) const;
  // Empties the text field (Ctrl+A, BackSpace) and waits until it is empty.
  bool clear_window();
  // Gives the target window the input focus again and answers whether it has it.
  bool focus_window();
  // The rows of history.sqlite, oldest first (none when the file is not there yet).
  std::vector<HistoryRow> history() const;
  // Runs the command-line program `vorbellix` with `args`; its exit code.
  std::optional<int> launcher(const std::vector<std::string>& args);
  // What the application wrote to its output and its log, for a failure's message.
  std::string app_report() const;
  // The whole of the application's own log so far (empty before it wrote one).
  std::string app_log_text() const;
  // How many recordings the application has started so far: its log says so once the microphone
  // delivers, so speech played after a new one is recorded from its start.
  std::size_t recordings_started() const;
  // Waits until more than `before` recordings have started; whether one did within `limit`.
  bool wait_for_recording(std::size_t before, milliseconds limit) const;
  // The settings document the application reads and writes (in its profile's folder once it started).
  fs::path settings_file() const;
  // The application's data folder (under XDG_DATA_HOME) and the scene's folder of logs and files.
  fs::path data_root() const;
  const fs::path& work() const { return work_; }
  // The running application's process id (none once it ended).
  std::optional<int> app_pid();
  // Kills the application outright (SIGKILL), as a crash or a power cut would end it.
  void kill_app();
  // Starts the application again and waits until it is ready; why it did not get ready, or none.
  std::optional<std::string> restart_app();
  // Ends the application `how` and waits for its end, at most `limit`; why the end was not clean (no
  // end in time, a status other than 0, a sanitizer's report, "terminate called" or "runtime error:" in
  // its output or its log since it first started), or none. An application no longer running is only
  // checked.
  std::optional<std::string> end_app(Ending how = Ending::Menu, milliseconds limit = std::chrono::seconds(30));

 private:
  std::optional<std::string> start(std::string_view settings, const SceneOptions& options);
  std::optional<std::string> launch_app();

  std::unique_ptr<testing::TempHome> home_;
  fs::path work_;
  std::unique_ptr<PrivatePulse> pulse_;
  std::unique_ptr<Keyboard> keys_;
  std::unique_ptr<Process> target_;
  std::unique_ptr<Process> watcher_;
  std::unique_ptr<Process> app_;
  fs::path text_file_;
  unsigned long window_ = 0;
  std::vector<float> speech_;
  std::optional<std::string> failure_;
};

// The text the generated model transcribes any recording to: the history row keeps it, and the
// window shows it after insertion.
extern const std::string_view kDictatedText;

}  // namespace vorbellix::e2e
