#pragma once
// A PulseAudio daemon of a test's own: its own runtime folders and socket and the modules it is given, so the
// user's sound server is never touched. It is stopped when the object goes, and exits by itself once idle should
// the test die first. A test skips when ready() is false: pulseaudio could not start here.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vorbellix::testing {

// Runs a program found on PATH with standard input from /dev/null and both outputs into `out`, and waits
// for it: its exit status, or -1 when it could not run.
int run_tool(const std::vector<std::string>& args, const std::filesystem::path& out);

class PrivatePulse {
 public:
  // `modules` are "-L" arguments, given the daemon's folder (where a pipe source may keep its fifo);
  // `made_files` are files below that folder the modules make, waited for before the daemon counts as ready.
  // `idle_exit_seconds`: how long the daemon lives on with no client, which is how it ends should its test die.
  explicit PrivatePulse(const std::function<std::vector<std::string>(const std::filesystem::path& dir)>& modules,
                        const std::vector<std::string>& made_files = {}, int idle_exit_seconds = 20);
  ~PrivatePulse();
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  bool ready() const { return ready_; }
  // The server address for a client ("unix:<socket>").
  std::string server() const { return "unix:" + socket_.string(); }
  const std::filesystem::path& dir() const { return dir_; }
  // Runs pactl against this daemon; its exit status, or -1 when it could not run.
  int pactl(const std::vector<std::string>& args) const;

 private:
  std::filesystem::path dir_, socket_;
  int pid_ = -1;
  bool ready_ = false;
};

}  // namespace vorbellix::testing
