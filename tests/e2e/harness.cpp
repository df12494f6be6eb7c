/*
 * Drives the built application end to end: synthetic key presses go in through the X server,
 * speech goes in through a private sound server, and the results are read back from a text file,
 * the logs and the history database. A Scene lays out models and settings in a temporary home,
 * then brings up sound, keyboard, target window, watcher and application in that order, and takes
 * them down with the application first. Steps that can fail report a text, and an empty optional
 * means success. The test thread and the sound pump share the sample queues and echo settings
 * under one mutex. Child programs run in process groups of their own, so their helpers can be
 * ended with them.
 */
#include "e2e/harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/query.hpp"
#include "fakes/wait.hpp"
#include "fixtures/generated.hpp"
#include "settings/settings.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

extern char** environ;

namespace vorbellix::e2e {

using namespace std::chrono_literals;
namespace fx = tests::fixtures;

const std::string_view kDictatedText = "The cat sat on a mat";

namespace {

// The sentence every dictation speaks into the pipe: real speech, so that the voice detection and the
// level checks see a voice.
constexpr const char* kSpokenWords = "please write this down for me";
// Bounds the wait for the log line alone; launch_app gives the key grabs a further 60 s of their
// own.
constexpr auto kReadyLimit = 60s;
// The start-up binds the configured shortcuts in a fixed order, push-to-talk first, hands-free second.
constexpr std::string_view kReadyLine = "hotkey bound to Alt+Shift+Space";

// Builds a child's environment: inherited entries whose name is in `changes` are left out and the
// new values go at the end, so an old and a new value of one name do not stand side by side. With
// HOME=/a inherited and {"HOME", "/b"} passed, the result holds HOME=/b alone. An empty list
// yields a plain copy.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::set<std::string> changed;
  for (const auto& [name, value] : changes) changed.insert(name);
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (!changed.contains(entry.substr(0, entry.find('=')))) out.push_back(entry);
  }
  for (const auto& [name, value] : changes) out.push_back(name + "=" + value);
  return out;
}

// Makes the null-terminated array that exec expects. The pointers lead into the strings of
// `texts`, so the vector must stay alive and unchanged until the exec; that is why it is taken by
// reference and not by value.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// An environment variable that is set but empty counts as not set, so the built-in path is used
// then too.
fs::path program(const char* env_name, const char* built_in) {
  if (const char* v = std::getenv(env_name); v != nullptr && *v != '\0') return v;
  return built_in;
}

// The application's data folder (under XDG_DATA_HOME).
fs::path data_root() { return fs::path(std::getenv("XDG_DATA_HOME")) / "com.brindlet.vorbellix"; }

// The application's own log (the product's name, ".log", in its logs folder).
std::optional<fs::path> app_log() {
  // Needs XDG_STATE_HOME to be set, as a path cannot be made from a null pointer.
  const fs::path dir = fs::path(std::getenv("XDG_STATE_HOME")) / "com.brindlet.vorbellix" / "logs";
  std::error_code ec;
  // With the error_code overloads a missing folder ends the loop instead of throwing, which is the
  // normal case before the application has logged anything. The order of the entries is
  // unspecified, so the answer is definite only while the folder holds a single .log file.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".log") return it->path();
  }
  return std::nullopt;
}

// Returns the first match in an unspecified folder order, so the name should be unique below
// `root`. A missing root gives nothing instead of an exception.
std::optional<fs::path> find_file(const fs::path& root, std::string_view name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == name) return it->path();
  }
  return std::nullopt;
}

// Merges `patch` into `base` key by key (objects recursively, every other value replaced).
void merge(nlohmann::json& base, const nlohmann::json& patch) {
  // A patch of {"stt": {"language": "de"}} changes that one key and keeps its neighbours under
  // "stt". Arrays are replaced whole, so a patch must carry the complete list, and a null is
  // stored as a null; it does not remove the key.
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it->is_object() && base.contains(it.key()) && base[it.key()].is_object()) merge(base[it.key()], *it);
    else base[it.key()] = *it;
  }
}

// The settings every scene starts from: the defaults, with the generated local model, no clean-up model
// (its text would not be known), and nothing that reaches the network or the login items.
nlohmann::json base_settings() {
  // If the defaults cannot be serialized the document starts as an empty object, and the patch
  // below still applies.
  auto defaults = settings::serialize_settings_pretty(settings::default_settings());
  nlohmann::json doc = nlohmann::json::parse(defaults ? *defaults : std::string("{}"));
  merge(doc, nlohmann::json::parse(R"({
    "general": {"onboarding_completed": true, "launch_at_login": false, "check_for_updates": false},
    "stt": {"active_provider": "local.parakeet", "active_model": "parakeet-tdt-0.6b-v3",
            "language": "en", "languages": ["en"], "auto_detect": false},
    "polish": {"enabled": false}
  })"));
  return doc;
}

}  // namespace

// ---- processes ------------------------------------------------------------------------------------

Process::Process(std::vector<std::string> argv, fs::path log, std::vector<std::pair<std::string, std::string>> env)
    : log_(std::move(log)) {
  // The strings and pointer arrays are made before the fork. The test process has other threads,
  // and one of them may hold the heap's lock at that moment; a child that allocated could then
  // hang before its exec.
  std::vector<std::string> envs = environment_with(env);
  std::vector<char*> argp = pointers(argv);
  std::vector<char*> envp = pointers(envs);
  // Append mode lets a later Process on the same log, such as a restarted application or a second
  // launcher call, add to what is there. Close-on-exec drops the original descriptors in the
  // child, while the copies that dup2 puts on 0, 1 and 2 do not carry the flag and stay open.
  const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Taken before the fork, so that the child can tell whether it still has the same parent.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // Dies with the test, however the test ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between the fork and the prctl call, the death signal would not come any
    // more. The child has been given a new parent by then, so the comparison fails and it leaves
    // at once.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvpe(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  // Parent and child both set the group, because either may run first. Without this call a stop
  // soon after the start could signal a group that does not exist yet. Once the child has passed
  // its exec the call fails, which does no harm, as the child has set the group itself.
  if (pid_ > 0) ::setpgid(pid_, pid_);
  if (out >= 0) ::close(out);
  if (in >= 0) ::close(in);
}

Process::~Process() { stop(); }

// A zero limit makes this a single look, so it depends on poll_until trying its condition at least
// once. That look also collects the status of a process that has just ended, so asking has a
// lasting effect on status_.
bool Process::running() { return started() && !wait(0ms); }

// Gives the exit status, or nothing if the process is still running at the limit. The status is
// kept because the kernel hands it out once: a second waitpid after the process was collected
// would fail. A process that could not be forked reports 127, the same as a child whose exec
// failed.
std::optional<int> Process::wait(milliseconds limit) {
  if (status_) return status_;
  if (!started()) return 127;
  (void)testing::poll_until(limit, [&] {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // Signals are folded into the status the way shells do it: exit(3) gives 3, and a death by
    // SIGKILL (9) gives 128 + 9 = 137. A waitpid result of 0 means still running and leaves
    // status_ empty, while an error other than EINTR ends the waiting with 127.
    if (r == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    else if (r < 0 && errno != EINTR) status_ = 127;
    return status_.has_value();
  }, 5ms);
  return status_;
}

// Ends the whole group: SIGTERM first, then SIGKILL if the leader outlasts the grace period, with
// up to 10 s more to collect it. If the leader's status is already known, just the last sweep over
// the group remains.
void Process::stop(milliseconds grace) {
  if (!started()) return;
  if (!status_) {
    ::kill(-pid_, SIGTERM);
    // Waits for the leader alone; helpers that are slower to go are caught by the sweep at the
    // end.
    if (!wait(grace)) {
      ::kill(-pid_, SIGKILL);
      (void)wait(10s);
    }
  }
  // Whatever the group's leader left behind (helper processes) goes with it.
  ::kill(-pid_, SIGKILL);
}

// Reaches the leader but not its helpers, unlike stop and kill. Once the status has been collected
// the system may give the pid to another process, so nothing is sent then.
void Process::signal(int number) {
  if (started() && !status_) ::kill(pid_, number);
}

// Ends the group with no chance to clean up, as a crash would. Waiting afterwards collects the
// status, so that running() answers false when this returns within its 10 s.
void Process::kill() {
  if (!started()) return;
  if (!status_) ::kill(-pid_, SIGKILL);
  (void)wait(10s);
}

// Returns nothing when the limit runs out, even though the program is then stopped and does get a
// status: the caller can tell a timeout from a failing program. On both ways out the destructor of
// `p` sweeps up what is left of its group.
std::optional<int> run_program(std::vector<std::string> argv, const fs::path& log, milliseconds limit) {
  Process p(std::move(argv), log);
  auto code = p.wait(limit);
  if (!code) p.stop(1s);
  return code;
}

// Holds at most lines + 1 lines in memory, however long the file is. With lines = 2 and the input
// a, b, c, the third push makes three entries, a is dropped, and "b\nc\n" is returned. A file that
// cannot be opened gives an empty text.
std::string tail(const fs::path& file, std::size_t lines) {
  std::ifstream in(file);
  std::deque<std::string> kept;
  for (std::string line; std::getline(in, line);) {
    kept.push_back(std::move(line));
    if (kept.size() > lines) kept.pop_front();
  }
  std::string out;
  for (const std::string& l : kept) out += l + "\n";
  return out;
}

// ---- audio ----------------------------------------------------------------------------------------

PrivatePulse::PrivatePulse(const fs::path& dir) : dir_(dir) {
  // The daemon is pointed at these folders through its environment below, which keeps its runtime
  // files, state and configuration apart from those of the user's own sound server.
  for (const char* sub : {"run", "pulse", "state", "config"}) fs::create_directories(dir_ / sub);
  // XDG_RUNTIME_DIR has to be accessible to its owner alone (mode 0700), while create_directories
  // leaves the mode to the umask.
  fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  socket_ = dir_ / "native";
  mic_.fifo = dir_ / "mic.fifo";
  far_.fifo = dir_ / "far.fifo";
  // The pipes carry raw samples without a header, so this must agree with what pump writes: 32-bit
  // floats, one channel, kRate samples a second. A mismatch would not be refused but heard as
  // noise or at the wrong speed.
  const std::string pipe_format = " format=float32le rate=" + std::to_string(kRate) + " channels=1\n";
  // With -n the daemon skips its default script, so these lines are its whole set-up. They run
  // from top to bottom, hence the sinks and sources come before the defaults and loopbacks that
  // name them.
  const fs::path script = testing::write_text(
      dir_ / "daemon.pa",
      "load-module module-native-protocol-unix socket=" + socket_.string() + " auth-anonymous=1\n" +
          "load-module module-null-sink sink_name=vx_speakers\n" +
          "load-module module-null-sink sink_name=vx_drain\n" +
          "load-module module-pipe-source source_name=vx_mic file=" + mic_.fifo.string() + pipe_format +
          "load-module module-pipe-source source_name=vx_far file=" + far_.fifo.string() + pipe_format +
          "set-default-sink vx_speakers\nset-default-source vx_mic\n" +
          // A listener that never lets go keeps the source reading the pipe between dictations, so the
          // pipe never fills with old silence that would hold back the next speech. It plays into a sink
          // of its own: the default output's monitor carries the other side of a call only.
          "load-module module-loopback source=vx_mic sink=vx_drain source_dont_move=true sink_dont_move=true\n" +
          "load-module module-loopback source=vx_far sink=vx_speakers source_dont_move=true sink_dont_move=true "
          "latency_msec=40\n");
  // Staying in the foreground keeps the daemon the very process that Process started, so that
  // running() and stop() act on it and not on a parent that has already left. The idle time of -1
  // stops it from ending while no client is connected.
  daemon_ = std::make_unique<Process>(
      std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                               "--disable-shm=yes", "--realtime=no", "--high-priority=no", "--log-target=stderr",
                               "--log-level=warning", "-F", script.string()},
      dir_ / "daemon.log",
      std::vector<std::pair<std::string, std::string>>{{"HOME", dir_.string()},
                                                       {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                                                       {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                                       {"PULSE_RUNTIME_PATH", (dir_ / "pulse").string()},
                                                       {"PULSE_STATE_PATH", (dir_ / "state").string()}});
  // The wait also ends when the daemon dies, to avoid sitting out the full minute. A true result
  // is therefore no proof of success, and the daemon is checked again below.
  const bool up = testing::poll_until(60s, [&] {
    return !daemon_->running() || (fs::exists(socket_) && fs::exists(mic_.fifo) && fs::exists(far_.fifo));
  });
  if (!up || !daemon_->running()) {
    failure_ = "pulseaudio did not start: " + tail(daemon_->log());
    return;
  }
  // The daemon makes each pipe before it opens it for reading, and a pipe without its reader refuses a
  // writer that will not wait (ENXIO): the pipe is ready once that open goes through.
  for (Line* line : {&mic_, &far_}) {
    int error = 0;
    (void)testing::poll_until(60s, [&] {
      // Non-blocking mode matters beyond this open: it stays with the descriptor, so pump's writes
      // to a full pipe return at once instead of stalling both lines.
      line->fd = ::open(line->fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      // Saved at once, since the calls that follow may overwrite errno before the message is put
      // together.
      error = line->fd < 0 ? errno : 0;
      // ENXIO is the one error worth another try; any other, or the daemon's death, ends the wait
      // and is reported.
      return line->fd >= 0 || error != ENXIO || !daemon_->running();
    });
    if (line->fd < 0) {
      failure_ = "cannot open the pipe source " + line->fifo.string() + ": " + std::strerror(error) +
                 (daemon_->running() ? "" : "\n" + tail(daemon_->log()));
      return;
    }
  }
  // Started last, when both descriptors are open, because pump writes to them without checking.
  // The returns above leave the object with no thread running.
  pump_ = std::jthread([this](std::stop_token stop) { pump(stop); });
}

PrivatePulse::~PrivatePulse() {
  // Assigning an empty jthread asks the pump to stop and joins it. This has to come before the
  // descriptors are closed, or the thread could write to a closed one, or to a file that has since
  // been given the same number.
  pump_ = {};
  for (Line* line : {&mic_, &far_}) {
    if (line->fd >= 0) ::close(line->fd);
  }
  daemon_.reset();
}

// Appends to what is still unsent, after cutting off the part already written: with 1000 samples
// queued, 480 of them sent, and 300 added, 820 remain and the position returns to 0. Clearing the
// two marks makes the wait functions wait for the new speech and not answer from the earlier one.
void PrivatePulse::queue_on(Line& line, std::vector<float> samples) {
  std::lock_guard l(m_);
  line.queue.erase(line.queue.begin(), line.queue.begin() + static_cast<std::ptrdiff_t>(line.at));
  line.at = 0;
  line.queue.insert(line.queue.end(), samples.begin(), samples.end());
  line.spoken_at.reset();
  line.spoken_bytes.reset();
}

void PrivatePulse::speak(std::vector<float> samples) { queue_on(mic_, std::move(samples)); }
void PrivatePulse::speak_far(std::vector<float> samples) { queue_on(far_, std::move(samples)); }

void PrivatePulse::set_echo(float gain, milliseconds delay) {
  std::lock_guard l(m_);
  echo_gain_ = gain;
  // Turns the delay into a count of samples: at a rate of 16000, 40 ms would be 40 * 16000 / 1000
  // = 640.
  echo_delay_ = static_cast<std::size_t>(delay.count()) * kRate / 1000;
}

// Returns the moment the last queued sample went into the pipe, which is earlier than the moment
// the server read it; for the microphone, wait_taken covers that. The lock is taken anew for each
// look, so the pump can go on between them.
std::optional<Clock::time_point> PrivatePulse::wait_on(Line& line, milliseconds limit) {
  std::optional<Clock::time_point> at;
  (void)testing::poll_until(limit, [&] {
    std::lock_guard l(m_);
    at = line.spoken_at;
    return at.has_value();
  });
  return at;
}

std::optional<Clock::time_point> PrivatePulse::wait_spoken(milliseconds limit) { return wait_on(mic_, limit); }
std::optional<Clock::time_point> PrivatePulse::wait_far_spoken(milliseconds limit) { return wait_on(far_, limit); }

bool PrivatePulse::wait_taken(milliseconds limit) {
  // What the server has read is what went in less what the pipe still holds. The count of what went
  // in follows each write, so a reading between the two errs on the side of waiting.
  return testing::poll_until(limit, [&] {
    std::lock_guard l(m_);
    int unread = 0;
    if (!mic_.spoken_bytes || ::ioctl(mic_.fd, FIONREAD, &unread) != 0) return false;
    // Both counts are in bytes and include the silence sent. With 100000 written and 3000 still in
    // the pipe, the server has read 97000, so speech that ended at byte 96000 has been taken.
    return mic_.written - static_cast<std::uint64_t>(unread) >= *mic_.spoken_bytes;
  });
}

void PrivatePulse::pump(std::stop_token stop) {
  // 20 ms blocks at the pace a microphone delivers them; silence whenever nothing is queued. A block the
  // full pipe refuses is dropped when silent and sent again when speech. The other side's blocks also
  // pass through a delay line whose output, scaled by the echo gain, is added to the microphone's.
  constexpr std::size_t kBlock = kRate / 50;
  std::vector<float> block(kBlock);
  // Used by the pump thread alone, so it needs no lock; what the lock below protects are the two
  // settings.
  std::deque<float> echo;
  auto next = Clock::now();
  while (!stop.stop_requested()) {
    float gain = 0.0f;
    {
      std::lock_guard l(m_);
      gain = echo_gain_;
      // Fills the line with silence up to the delay. With a delay of 640 and blocks of 320
      // samples, a far block goes in behind 640 zeros and comes out two rounds, or 40 ms, later.
      // The line can grow but not shrink, so a smaller delay set later does not shorten it.
      echo.resize(std::max(echo.size(), echo_delay_), 0.0f);
    }
    // The far side goes first, because its block must be in the delay line before the microphone
    // draws from it. With no delay set, the reverse order would find the line empty in the first
    // round.
    for (Line* line : {&far_, &mic_}) {
      std::size_t n = kBlock;
      bool speech = false;
      {
        std::lock_guard l(m_);
        std::fill(block.begin(), block.end(), 0.0f);
        if (line->at < line->queue.size()) {
          // The last piece of speech may be shorter than a block: 1000 samples in blocks of 320 go
          // out as 320, 320, 320 and 40. The rest of the buffer stays zero and is not written
          // unless echo makes the microphone's block full again.
          n = std::min(kBlock, line->queue.size() - line->at);
          std::copy_n(line->queue.begin() + static_cast<std::ptrdiff_t>(line->at), n, block.begin());
          speech = true;
        }
      }
      if (line == &far_) {
        // Goes in at full length even when fewer samples are written, so that the line gains as
        // much per round as the microphone takes out and the delay stays constant.
        echo.insert(echo.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(kBlock));
      } else {
        for (std::size_t i = 0; i < kBlock && !echo.empty(); ++i) {
          block[i] += gain * echo.front();
          echo.pop_front();
        }
        // Echo alone is speech too: it must not be dropped by a full pipe.
        if (gain > 0.0f) n = kBlock;
      }
      // Written without the lock, so that test threads can queue speech or look at the marks
      // meanwhile. On a full pipe the result is -1 and the position stays put, which is what sends
      // the same speech again in the next round.
      const ssize_t wrote = ::write(line->fd, block.data(), n * sizeof(float));
      if (wrote > 0) {
        std::lock_guard l(m_);
        line->written += static_cast<std::uint64_t>(wrote);
        if (speech) {
          // The minimum is needed because a block filled up for the echo can hold more samples
          // than the queue had left. If queue_on ran during the write, the sum still holds: it
          // moved the first unsent sample to position 0, and that is the one this block began
          // with.
          line->at = std::min(line->queue.size(), line->at + static_cast<std::size_t>(wrote) / sizeof(float));
          if (line->at >= line->queue.size()) {
            // Both marks are set under the same lock as the position, so a waiting thread does not
            // see one without the other.
            line->spoken_at = Clock::now();
            line->spoken_bytes = line->written;
          }
        }
      }
    }
    // The deadline moves on by a fixed step instead of being taken from the current time, so the
    // work of a round does not add up to drift. After a late round the next sleeps are shorter or
    // fall away until the pace is made up.
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
}

// ---- keys -----------------------------------------------------------------------------------------

Keyboard::Keyboard() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    failure_ = "cannot open the X display (DISPLAY is not set or the server is gone)";
    return;
  }
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
    XCloseDisplay(d);
    failure_ = "the X server has no XTest";
    return;
  }
  // Set once both checks have passed. The key and window methods hand it to Xlib without a check,
  // so a caller must see an empty failure() before using them.
  display_ = d;
}

Keyboard::~Keyboard() {
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

// Changes a setting of the X server itself, not of this connection. The change request has no
// reply, so the state is read back to learn whether the server took it.
bool Keyboard::set_auto_repeat(bool on) {
  auto* d = static_cast<Display*>(display_);
  XKeyboardControl control{};
  control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
  XChangeKeyboardControl(d, KBAutoRepeatMode, &control);
  XKeyboardState state{};
  XGetKeyboardControl(d, &state);
  return state.global_auto_repeat == control.auto_repeat_mode;
}

// Takes an Xlib keysym name such as "Shift_L" or "space". The event stands for a physical key, so
// "A" and "a" press the same one, and a capital needs Shift held as well. The last argument of
// XTestFakeKeyEvent is a delay; CurrentTime is 0, so the event is sent at once. XSync returns
// after the server has processed it.
void Keyboard::send(std::string_view key, bool down) {
  auto* d = static_cast<Display*>(display_);
  const KeySym sym = XStringToKeysym(std::string(key).c_str());
  const KeyCode code = XKeysymToKeycode(d, sym);
  XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
  XSync(d, False);
}

void Keyboard::press(std::string_view key) { send(key, true); }
void Keyboard::release(std::string_view key) { send(key, false); }

// A hand's timing: the keys go down one after another, stay down for `hold`, and come up again.
void Keyboard::tap(const std::vector<std::string_view>& keys, milliseconds hold) {
  for (const auto k : keys) {
    press(k);
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(hold);
  // Released in reverse, so that modifiers, which are named first, are still down when the main
  // key comes up. {"Control_L", "a"} runs as Control down, a down, hold, a up, Control up.
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
    release(*k);
    std::this_thread::sleep_for(20ms);
  }
}

void Keyboard::type(std::string_view text) {
  // The marks that need Shift on a US keyboard layout.
  static constexpr std::string_view kShifted = "~!@#$%^&*()_+{}|:\"<>?";
  for (const char c : text) {
    char one[2] = {c, '\0'};
    std::string name = c == ' ' ? std::string("space") : std::string(one);
    // Letters and digits are their own keysym names, so they skip the table. A mark has to be
    // listed in it to be typed: '!' becomes "exclam" and, being in kShifted too, is tapped with
    // Shift, while ',' becomes "comma" and is tapped alone.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != ' ') {
      // Xlib names the keysyms of marks ("comma", "exclam"); XStringToKeysym knows them by name only.
      static const std::pair<char, std::string_view> kNames[] = {
          {',', "comma"}, {'.', "period"}, {'!', "exclam"}, {'?', "question"}, {'-', "minus"},
          {':', "colon"}, {';', "semicolon"}, {'\'', "apostrophe"}};
      for (const auto& [mark, sym] : kNames)
        if (mark == c) name = sym;
    }
    const bool shift = std::isupper(static_cast<unsigned char>(c)) || kShifted.find(c) != std::string_view::npos;
    if (shift) tap({"Shift_L", name}, milliseconds(20));
    else tap({name}, milliseconds(20));
  }
}

// Asks the clipboard's owner for its text by the X selection protocol: the owner stores the text
// as a property on a window of ours and announces it with a SelectionNotify event. Nothing is
// returned if there is no owner, if it refuses the conversion, or if no answer comes within the
// limit.
std::optional<std::string> Keyboard::clipboard_text(milliseconds limit) {
  auto* d = static_cast<Display*>(display_);
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom property = XInternAtom(d, "VX_E2E_CLIPBOARD", False);
  if (XGetSelectionOwner(d, clipboard) == None) return std::nullopt;
  // Not mapped, so nothing appears on the screen; it exists to receive the property and the event.
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XConvertSelection(d, clipboard, utf8, property, w, CurrentTime);
  XFlush(d);
  std::optional<std::string> text;
  bool answered = false;
  (void)testing::poll_until(limit, [&] {
    XEvent e;
    // Unlike XNextEvent this does not block when no event is there, so the limit of the poll
    // holds.
    while (XCheckTypedWindowEvent(d, w, SelectionNotify, &e)) {
      answered = true;
      // An owner that cannot deliver UTF-8 text answers with no property, and waiting longer would
      // bring nothing.
      if (e.xselection.property == None) return true;
      Atom type = None;
      int format = 0;
      unsigned long items = 0, left = 0;
      unsigned char* data = nullptr;
      // The length is counted in units of four bytes, so 1 << 20 allows 4 MiB; a longer text would
      // be cut there.
      if (XGetWindowProperty(d, w, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &left, &data) ==
              Success &&
          data != nullptr) {
        // The format is the number of bits per item: 20 items of 8 bits make 20 * 8 / 8 = 20
        // bytes.
        text = std::string(reinterpret_cast<const char*>(data), items * static_cast<unsigned long>(format) / 8);
      }
      if (data != nullptr) XFree(data);
      return true;
    }
    return answered;
  });
  XDestroyWindow(d, w);
  XFlush(d);
  return text;
}

// Sets the focus directly, without asking a window manager. The sync makes sure the server has
// dealt with the request before a key is sent.
void Keyboard::focus(unsigned long window) {
  auto* d = static_cast<Display*>(display_);
  XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
}

// The probe's grab and its release go to the server in one batch, so a grab the application makes
// meanwhile is never refused because of the probe.
namespace {
// A file-level variable because an X error handler gets no pointer to data of the caller. The
// handler belongs to the whole process, so two probes must not run at the same time.
int alt_grab_error = 0;
int note_grab_error(Display*, XErrorEvent* e) {
  alt_grab_error = e->error_code;
  return 0;
}
}  // namespace

// Finds out whether another client holds Alt plus this key by trying to grab it: the server
// refuses a combination that is already taken with BadAccess. The ungrab gives back a grab that
// did succeed, and after a refusal it leaves the other client's grab alone.
bool Keyboard::alt_grabbed(std::string_view key, bool shift) {
  auto* d = static_cast<Display*>(display_);
  const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(std::string(key).c_str()));
  const unsigned mods = Mod1Mask | (shift ? ShiftMask : 0u);
  // Brings in errors of earlier requests while the old handler is still in place, so they are not
  // mistaken for the probe's.
  XSync(d, False);
  alt_grab_error = 0;
  const auto previous = XSetErrorHandler(note_grab_error);
  XGrabKey(d, code, mods, DefaultRootWindow(d), True, GrabModeAsync, GrabModeAsync);
  XUngrabKey(d, code, mods, DefaultRootWindow(d));
  // Errors arrive asynchronously. Without this round trip the refusal could come after the old
  // handler is back, and Xlib's default one ends the process.
  XSync(d, False);
  XSetErrorHandler(previous);
  return alt_grab_error == BadAccess;
}

bool Keyboard::wait_modifiers_up(milliseconds limit) {
  auto* d = static_cast<Display*>(display_);
  std::vector<KeyCode> modifiers;
  for (const KeySym sym : {XK_Control_L, XK_Control_R, XK_Shift_L, XK_Shift_R, XK_Alt_L, XK_Alt_R}) {
    // Code 0 means that the keyboard has no such key, so there is nothing to watch for it.
    if (const KeyCode code = XKeysymToKeycode(d, sym); code != 0) modifiers.push_back(code);
  }
  return testing::poll_until(limit, [&] {
    // The server's key state, one bit for each of 256 key codes: code 50 is in byte 50 / 8 = 6, at
    // bit 50 % 8 = 2.
    char keys[32] = {};
    XQueryKeymap(d, keys);
    return std::none_of(modifiers.begin(), modifiers.end(),
                        [&](KeyCode code) { return (keys[code / 8] & (1 << (code % 8))) != 0; });
  }, 10ms);
}

// May also be 0 (None) or 1 (PointerRoot) when no particular window has the focus.
unsigned long Keyboard::focused() {
  Window w = 0;
  int revert = 0;
  XGetInputFocus(static_cast<Display*>(display_), &w, &revert);
  return w;
}

// ---- the scene ------------------------------------------------------------------------------------

Scene::Scene(std::string_view name, std::string_view settings, SceneOptions options) {
  home_ = std::make_unique<testing::TempHome>();
  // Kept outside the temporary home, so the logs are still there after the scene. It is emptied
  // first because start waits for a file in it: a ready file from an earlier run would be taken
  // for this run's window. Scenes therefore need names of their own.
  work_ = fx::generated_dir().parent_path() / "artifacts" / "e2e" / std::string(name);
  std::error_code ec;
  fs::remove_all(work_, ec);
  fs::create_directories(work_);
  failure_ = start(settings, options);
}

Scene::~Scene() {
  // The application first: it may still talk to the window, the display and the sound server.
  if (app_ && app_->running()) {
    // A destructor cannot return an error, so a bad ending is recorded as a test failure here.
    if (const auto failed = end_app()) ADD_FAILURE() << *failed;
  }
  if (app_) app_->stop(10s);
  if (target_) target_->stop();
  if (watcher_) watcher_->stop();
  // The application's log outlives the home folder, beside the scene's other logs.
  if (const auto log = app_log()) {
    std::error_code ec;
    // The error code is ignored on purpose of keeping the teardown going: a failed copy must not
    // throw out of a destructor.
    fs::copy_file(*log, work_ / "vorbellix.log", fs::copy_options::overwrite_existing, ec);
  }
  pulse_.reset();
  keys_.reset();
  home_.reset();
}

// Returns the reason of the first step that fails, or nothing when the scene is ready. What had
// been started by then stays in the members, and the destructor takes it down.
std::optional<std::string> Scene::start(std::string_view settings, const SceneOptions& options) {
  auto words = fx::speech_f32("e2e-speech", kSpokenWords);
  if (!words) return "no speech sample: " + words.error().message();
  speech_ = fx::read_f32(*words);

  const fs::path source = fx::source_dir() / "tests" / "e2e" / "make_fixed_parakeet.py";
  auto model = fx::generated("e2e-parakeet-fixed", {{fx::python(), source.string(), "{out}"}});
  if (!model) return "no generated model: " + model.error().message();
  // Where a download of the catalog's Parakeet model puts its files.
  const fs::path models = data_root() / "models" / "parakeet-tdt-0.6b-v3-int8";
  fs::create_directories(models);
  // The generated files are not the catalog's bytes: the models folder's record of checked files
  // ("{size} {modification time in ns} {path below the models folder}") lets the app load them.
  std::string checked;
  for (const auto& file : fs::directory_iterator(*model)) {
    const fs::path placed = models / file.path().filename();
    fs::copy_file(file.path(), placed);
    struct stat st {};
    if (::stat(placed.c_str(), &st) != 0) return "cannot stat " + placed.string();
    // Taken from the placed copy, since copying gives a file a new modification time. A time of 5
    // s and 7 ns becomes 5000000007.
    const long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    checked += std::to_string(st.st_size) + " " + std::to_string(mtime_ns) + " " +
               fs::relative(placed, models.parent_path()).string() + "\n";
  }
  testing::write_text(models.parent_path() / "checked", checked);
  if (options.meeting_models) {
    auto graphs = fx::onnx_models();
    if (!graphs) return "no generated voice models: " + graphs.error().message();
    // Where downloads of the catalog's speaker models put their files.
    const fs::path root = models.parent_path();
    fs::create_directories(root / "pyannote-segmentation-3.0");
    for (const auto& [from, to] : std::vector<std::pair<fs::path, fs::path>>{
             {"segmentation-energy/model.onnx", "pyannote-segmentation-3.0/model.onnx"},
             {"3dspeaker_speech_eres2netv2_sv_zh-cn_16k-common.onnx", "3dspeaker_speech_eres2netv2_sv_zh-cn_16k-common.onnx"},
             {"wespeaker_en_voxceleb_resnet34.onnx", "wespeaker_en_voxceleb_resnet34.onnx"}}) {
      fs::copy_file(*graphs / from, root / to, fs::copy_options::overwrite_existing);
    }
  }

  nlohmann::json doc = base_settings();
  // The scene's settings come last and so win over the base. They must be valid JSON, as parse
  // throws otherwise.
  merge(doc, nlohmann::json::parse(settings));
  testing::write_text(data_root() / "accounts" / "local" / "settings.json", doc.dump(2));

  pulse_ = std::make_unique<PrivatePulse>(work_ / "pulse");
  if (pulse_->failure()) return pulse_->failure();
  pulse_->set_echo(options.echo_gain, options.echo_delay);
  keys_ = std::make_unique<Keyboard>();
  if (keys_->failure()) return keys_->failure();
  if (!keys_->set_auto_repeat(true)) return "the X server's auto-repeat could not be turned on";

  text_file_ = work_ / "window.txt";
  std::vector<std::pair<std::string, std::string>> env = {{"PULSE_SERVER", pulse_->server()}, {"GDK_BACKEND", "x11"}};
  // This variable keeps GTK from loading its accessibility bridge, so the window's text cannot be
  // reached that way.
  if (!options.target_accessible) env.emplace_back("NO_AT_BRIDGE", "1");
  target_ = std::make_unique<Process>(std::vector<std::string>{program("VX_E2E_TARGET", VX_E2E_TARGET), text_file_},
                                      work_ / "target.log", env);
  const fs::path ready = text_file_.string() + ".ready";
  // The poll also ends when the window's program dies, so the file is looked for once more to tell
  // the two apart.
  if (!testing::poll_until(60s, [&] { return fs::exists(ready) || !target_->running(); }) || !fs::exists(ready)) {
    return "the target window did not come up: " + tail(target_->log());
  }
  // The ready file holds the X window id in decimal, which the focus calls need.
  window_ = std::stoul(testing::read_text(ready));
  if (!focus_window()) return "the target window does not get the input focus";
  // A held key must repeat on this display, or the held shortcut would test nothing.
  // Held as long as a user holds a key to repeat it; the repeats are then waited for.
  keys_->press("a");
  std::this_thread::sleep_for(1500ms);
  keys_->release("a");
  // One press without repeats gives a single character, so five show that the server is repeating.
  if (!testing::poll_until(30s, [&] { return window_text().size() >= 5; })) {
    return "X does not repeat a held key here (window text \"" + window_text() + "\")";
  }
  // The letters typed by the check above must go, because wait_for_text compares the whole window
  // text.
  if (!clear_window()) return "the target window's text could not be emptied";

  watcher_ = std::make_unique<Process>(
      std::vector<std::string>{program("VX_E2E_NOTIFIER_WATCHER", VX_E2E_NOTIFIER_WATCHER)}, work_ / "watcher.log");
  if (auto failed = launch_app()) return failed;
  // The application's windows may have taken the focus while it started, and the keys would then
  // miss the target.
  if (!focus_window()) return "the target window lost the input focus to the application";
  return std::nullopt;
}

// Starts the application and returns once its shortcuts work, or gives the reason why not. Serves
// the first start and restarts alike.
std::optional<std::string> Scene::launch_app() {
  const auto ready_lines = [&] {
    const std::string log = app_log_text();
    std::size_t n = 0;
    for (auto at = log.find(kReadyLine); at != std::string::npos; at = log.find(kReadyLine, at + 1)) ++n;
    return n;
  };
  // The log may still hold the line of an earlier start, so readiness is a rise in the count: with
  // one line from before a restart, the new start is ready at two.
  const std::size_t before = ready_lines();
  app_ = std::make_unique<Process>(std::vector<std::string>{program("VX_E2E_APP", VX_E2E_APP)},
                                   work_ / "app.log",
                                   std::vector<std::pair<std::string, std::string>>{{"PULSE_SERVER", pulse_->server()},
                                                                                    {"GDK_BACKEND", "x11"}});
  // Both dictation shortcuts are bound once the log names the hands-free one.
  const bool up = testing::poll_until(kReadyLimit, [&] { return !app_->running() || ready_lines() > before; });
  // The tap thread asks the server for the grabs after the line: the shortcuts work once the server
  // refuses them to another client.
  const bool grabbed = up && testing::poll_until(60s, [&] {
    return !app_->running() || (keys_->alt_grabbed("space", false) && keys_->alt_grabbed("space", true));
  });
  // The two polls end early when the application dies, so its death is checked before the grabs;
  // otherwise it would be reported as missing grabs.
  if (!up || !app_->running()) return "the application did not get ready:\n" + app_report();
  if (!grabbed) return "the server never gave the application the grabs of Alt+Space and Alt+Shift+Space:\n" + app_report();
  return std::nullopt;
}

std::string Scene::window_text() const { return testing::read_text(text_file_); }

// Returns the last text seen, matching or not, so that a failed comparison can show what the
// window really held.
std::string Scene::wait_for_text(std::string_view expected, milliseconds limit) const {
  std::string seen;
  (void)testing::poll_until(limit, [&] {
    seen = window_text();
    return seen == expected;
  });
  return seen;
}

// Selects everything and deletes it by key presses, so the target window must have the focus.
bool Scene::clear_window() {
  keys_->tap({"Control_L", "a"});
  keys_->tap({"BackSpace"});
  return wait_for_text("", 2s).empty();
}

// The focus is read back, as the request by itself does not tell whether it was granted.
bool Scene::focus_window() {
  keys_->focus(window_);
  return keys_->focused() == window_;
}

// An empty result can mean no entries, no database file yet, or one that could not be opened, so a
// caller expecting a row should poll.
std::vector<HistoryRow> Scene::history() const {
  std::vector<HistoryRow> rows;
  const auto file = find_file(data_root(), "history.sqlite");
  if (!file) return rows;
  db::OpenOptions options;
  // The application may have the database open at the same time, and looking at it must not change
  // it.
  options.access = db::Access::ReadOnly;
  options.wal = false;
  auto conn = db::Connection::open(*file, options);
  if (!conn) return rows;
  (void)db::query_all(*conn,
                      "SELECT raw_text, polished_text, stt_provider, latency_ms_json, injected_ok, audio_ms, edited_text, "
                      "corrections, language FROM entries "
                      "ORDER BY id",
                      {}, [&](const db::Row& row) -> db::Status {
                        // Columns are read by position, so these numbers must follow the order of
                        // the SELECT list.
                        HistoryRow r;
                        r.raw_text = row.get<std::string>(0).value_or("");
                        // Two layers are flattened here: the outer one says whether the read
                        // worked, the inner one whether the column is NULL. Both end up as an
                        // empty optional.
                        r.polished_text = row.get<std::optional<std::string>>(1).value_or(std::nullopt);
                        r.stt_provider = row.get<std::optional<std::string>>(2).value_or(std::nullopt);
                        r.latency_ms_json = row.get<std::optional<std::string>>(3).value_or(std::nullopt);
                        r.injected_ok = row.get<bool>(4).value_or(false);
                        r.audio_ms = row.get<std::optional<std::int64_t>>(5).value_or(std::nullopt);
                        r.edited_text = row.get<std::optional<std::string>>(6).value_or(std::nullopt);
                        r.corrections = row.get<std::optional<std::string>>(7).value_or(std::nullopt);
                        r.language = row.get<std::optional<std::string>>(8).value_or(std::nullopt);
                        rows.push_back(std::move(r));
                        return {};
                      });
  return rows;
}

// Returns nothing if the launcher takes longer than 20 s. Repeated calls in a scene add to the
// same log.
std::optional<int> Scene::launcher(const std::vector<std::string>& args) {
  std::vector<std::string> argv{program("VX_E2E_LAUNCHER", VX_E2E_LAUNCHER)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, work_ / "launcher.log", 20s);
}

// Can be called at any stage of the start, since parts that do not exist yet are left out.
std::string Scene::app_report() const {
  std::string out;
  if (app_) out += "--- application output (" + app_->log().string() + ")\n" + tail(app_->log());
  if (const auto log = app_log()) {
    out += "--- application log (" + log->string() + ")\n" + tail(*log, 60);
  }
  if (target_) out += "--- target window\n" + tail(target_->log(), 10);
  out += "--- window text \"" + window_text() + "\"\n";
  return out;
}

std::string Scene::app_log_text() const {
  const auto log = app_log();
  return log ? testing::read_text(*log) : std::string();
}

// Counts over the whole log, so the number by itself says little; callers compare it with an
// earlier one.
std::size_t Scene::recordings_started() const {
  static constexpr std::string_view kStarted = "recording started: ";
  const std::string log = app_log_text();
  std::size_t n = 0;
  for (auto at = log.find(kStarted); at != std::string::npos; at = log.find(kStarted, at + kStarted.size())) ++n;
  return n;
}

// `before` must be taken ahead of the key press. Taken later, it could already include the new
// recording, and the wait would run to its limit.
bool Scene::wait_for_recording(std::size_t before, milliseconds limit) const {
  return testing::poll_until(limit, [&] { return recordings_started() > before; }, 20ms);
}

// The qualified name is needed: a plain data_root() would find this method first and call itself
// without end.
fs::path Scene::data_root() const { return e2e::data_root(); }

std::optional<int> Scene::app_pid() {
  if (!app_ || !app_->running()) return std::nullopt;
  return app_->pid();
}

void Scene::kill_app() {
  if (app_) app_->kill();
}

// Needs the application to have ended, through end_app or kill_app. The home is the same, so
// settings and history carry over.
std::optional<std::string> Scene::restart_app() {
  if (app_ && app_->running()) return "the application is still running";
  return launch_app();
}

// Asks the application to quit and judges how it ended; nothing is returned for a clean end. An
// application that has already ended is not asked again, but its status and logs are still
// examined.
std::optional<std::string> Scene::end_app(Ending how, milliseconds limit) {
  if (!app_) return "the application was never started";
  const auto asked = Clock::now();
  if (app_->running()) {
    if (how == Ending::Menu) {
      const fs::path click = fx::source_dir() / "tests" / "e2e" / "click-menu-entry.sh";
      const fs::path log = work_ / "quit.log";
      // A script that runs out of time gives an empty optional, which also compares as different
      // from 0.
      const auto clicked = run_program({click.string(), std::to_string(app_->pid()), "Quit Vorbellix"}, log, limit);
      // The menu goes with the application, so the click may find it gone once the quit began.
      if (clicked != 0 && app_->running()) {
        return "the menu's \"Quit Vorbellix\" could not be clicked: " + testing::read_text(log) + app_report();
      }
    } else {
      app_->signal(SIGTERM);
    }
  }
  // The limit covers the click and the exit together: of 30 s, a click that takes 4 s leaves 26 s.
  // It does not go below zero, and the wait then still takes one look.
  const auto left = std::max<milliseconds>(std::chrono::duration_cast<milliseconds>(asked + limit - Clock::now()), 0ms);
  const auto code = app_->wait(left);
  if (!code) return "the application did not end within " + std::to_string(limit.count()) + " ms of the quit\n" + app_report();
  std::string failures;
  // A death by signal shows up here as well: a segmentation fault (11) gives 139.
  if (*code != 0) failures += "the application ended with status " + std::to_string(*code) + "\n";
  // The output holds the sanitizers' reports and the C++ runtime's last words, the log the program's own.
  for (const std::string& text : {testing::read_text(app_->log()), app_log_text()}) {
    for (const std::string_view mark : {"Sanitizer:", "terminate called", "runtime error:"}) {
      if (const auto at = text.find(mark); at != std::string::npos) {
        // Goes back to the start of the line that holds the mark and quotes up to 300 characters
        // from there. With the line break at 120 the quote starts at 121, and a mark in the first
        // line quotes from 0.
        const auto from = text.rfind('\n', at);
        failures += "the application wrote \"" + text.substr(from == std::string::npos ? 0 : from + 1, 300) + "\"\n";
      }
    }
  }
  if (failures.empty()) return std::nullopt;
  return failures + app_report();
}

fs::path Scene::settings_file() const {
  // The start-up moves the settings written for it into the folder of the profile it runs as.
  if (const auto moved = find_file(data_root() / "profiles", "settings.json")) return *moved;
  return data_root() / "accounts" / "local" / "settings.json";
}

}  // namespace vorbellix::e2e
