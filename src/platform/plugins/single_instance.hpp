#pragma once
// Single instance: the first process listens on a Unix socket in the user's runtime folder; a later
// process started while it runs sends its argument list and working folder there and ends.
//
// The channel: one connection per hand-over, carrying one line of JSON {"args": [...], "cwd": "..."}
// and answered with "ok\n". Only processes of the same user are heard (the folder is private and
// the peer's credentials are checked), and a connection that says nothing within two seconds or
// sends more than 1 MiB is dropped.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.hpp"

namespace vorbellix::platform::plugins {

struct HandOver {
  std::vector<std::string> args;  // the full list; the first is the program path
  std::string cwd;
};

// <runtime folder>/<identifier>/single-instance.sock
std::filesystem::path single_instance_socket(std::string_view identifier);

// Hands the arguments to the instance listening on `socket`: true when it took them, false when no
// instance listens there.
core::Result<bool> forward_to_running(const std::filesystem::path& socket, const HandOver& message);

class SingleInstanceServer {
 public:
  using OnMessage = std::function<void(HandOver)>;
  // Listens on `socket` (a stale socket file is replaced) and serves on a thread of its own.
  static core::Result<std::unique_ptr<SingleInstanceServer>> listen(const std::filesystem::path& socket, OnMessage on_message);
  ~SingleInstanceServer();
  SingleInstanceServer(const SingleInstanceServer&) = delete;
  SingleInstanceServer& operator=(const SingleInstanceServer&) = delete;

 private:
  SingleInstanceServer(int fd, std::filesystem::path socket, OnMessage on_message);
  void serve(std::stop_token st);
  int fd_;
  std::filesystem::path socket_;
  OnMessage on_message_;
  std::jthread thread_;
};

// Either this process becomes the instance, or it hands its arguments over and ends (through
// `end_process`, std::exit(0) unless a test replaces it). Vorbellix URLs among the handed
// arguments also go to the deep-link plugin. The callback runs as a task on the task runtime.
class SingleInstancePlugin final : public Plugin {
 public:
  using Callback = std::function<void(Shell&, std::vector<std::string> args, std::string cwd)>;
  SingleInstancePlugin(std::vector<std::string> argv, Callback callback, std::function<void()> end_process = {});
  std::string_view name() const override { return "single-instance"; }
  core::Status start(Shell& shell) override;

 private:
  std::vector<std::string> argv_;
  Callback callback_;
  std::function<void()> end_process_;
  std::unique_ptr<SingleInstanceServer> server_;
};

}  // namespace vorbellix::platform::plugins
