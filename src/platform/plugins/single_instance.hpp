#pragma once
// Single instance: the first process listens on a Unix socket in the user's runtime folder; a later
// process started while it runs sends its argument list and working folder there and ends.
//
// The channel: one connection per hand-over, carrying one line of JSON {"args": [...], "cwd": "..."}
// and answered with "ok\n". Only processes of the same user are heard and told anything (the
// folder is private, in a runtime folder no other user can change, and both ends check the other's
// credentials). Up to 16 connections are served at once (a new one beyond
// that closes the oldest); a connection whose whole line has not arrived within two seconds of
// its start, or that sends more than 1 MiB, is dropped. The instance holds single-instance.lock beside the socket while it
// runs; only the holder of that lock ever replaces the socket.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fs.hpp"
#include "platform/shell_build.hpp"

namespace vorbellix::platform::plugins {

struct HandOver {
  std::vector<std::string> args;  // the full list; the first is the program path
  std::string cwd;
};

// <runtime folder>/<identifier>/single-instance.sock
std::filesystem::path single_instance_socket(std::string_view identifier);
// <runtime folder>/<identifier>/single-instance.lock, held by the instance for as long as it runs.
std::filesystem::path single_instance_lock(std::string_view identifier);

// <runtime folder>/<identifier>/commands.lock, which each command-line call that keeps running
// (`transcribe`, `mcp`) holds with a shared lock while it runs.
std::filesystem::path commands_lock(std::string_view identifier);

// A command-line call's shared hold on commands.lock, for as long as the value lives: `status` then
// counts the call as running. Taking it makes the instance's private folder as the instance does.
class CommandMark {
 public:
  // An empty mark (counted by nobody) when the folder or the file cannot be had; the command runs anyway.
  static CommandMark take(std::string_view identifier);
  CommandMark(CommandMark&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  CommandMark& operator=(CommandMark&&) = delete;
  CommandMark(const CommandMark&) = delete;
  CommandMark& operator=(const CommandMark&) = delete;
  ~CommandMark();
  bool held() const { return fd_ >= 0; }

 private:
  explicit CommandMark(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Whether some process holds the lock file `lock` (commands.lock) shared or exclusively; asking
// takes no lock, so it never stands in a starting command's way. A missing file is held by nobody.
bool command_lock_held(const std::filesystem::path& lock);

// Hands the arguments to the instance listening on `socket`: true when it took them, false when no
// instance listens there.
[[nodiscard]] core::Result<bool> forward_to_running(const std::filesystem::path& socket, const HandOver& message);

struct ChannelLimits {
  std::chrono::milliseconds deadline{2000};  // for a connection's whole message
  std::size_t max_connections = 16;
};

class SingleInstanceServer {
 public:
  using OnMessage = std::function<void(HandOver)>;
  using Limits = ChannelLimits;
  // Listens on `socket` (a stale socket file is replaced: only the lock's holder calls this) and
  // serves on a thread of its own.
  [[nodiscard]] static core::Result<std::unique_ptr<SingleInstanceServer>> listen(const std::filesystem::path& socket,
                                                                                  OnMessage on_message, Limits limits = {});
  ~SingleInstanceServer();
  SingleInstanceServer(const SingleInstanceServer&) = delete;
  SingleInstanceServer& operator=(const SingleInstanceServer&) = delete;

 private:
  SingleInstanceServer(int fd, std::filesystem::path socket, OnMessage on_message, Limits limits);
  void serve(std::stop_token st);
  int fd_;
  std::filesystem::path socket_;
  OnMessage on_message_;
  Limits limits_;
  std::jthread thread_;
};

// Either this process becomes the instance, or it hands its arguments over and ends (through
// `end_process`, std::exit(0) unless a test replaces it). When another process holds the
// instance's lock but takes no arguments within `hand_over_deadline` (it may still be starting),
// start fails and this process does not become a second instance. Vorbellix URLs among the handed
// arguments also go to the deep-link plugin. The callback runs as a task on the task runtime.
class SingleInstancePlugin final : public Plugin {
 public:
  using Callback = std::function<void(Shell&, std::vector<std::string> args, std::string cwd)>;
  SingleInstancePlugin(std::vector<std::string> argv, Callback callback, std::function<void()> end_process = {},
                       std::chrono::milliseconds hand_over_deadline = std::chrono::seconds(5));
  std::string_view name() const override { return "single-instance"; }
  [[nodiscard]] core::Status start(Shell& shell) override;

 private:
  std::vector<std::string> argv_;
  Callback callback_;
  std::function<void()> end_process_;
  std::chrono::milliseconds hand_over_deadline_;
  core::fs::FileLock instance_lock_;  // released after the server has removed its socket
  std::unique_ptr<SingleInstanceServer> server_;
};

}  // namespace vorbellix::platform::plugins
