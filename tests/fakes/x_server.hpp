#pragma once
// A private X server (Xvfb) on a free display for one test: the server picks the display number
// itself and reports it once it accepts connections. DISPLAY points at it while it lives.
#include <optional>
#include <string>
#include <sys/types.h>

namespace vorbellix::testing {

class PrivateXServer {
 public:
  PrivateXServer();
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  // Why the server did not start (no Xvfb, or it failed); none when it runs.
  const std::optional<std::string>& failure() const { return failure_; }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::optional<std::string> saved_display_;
  std::optional<std::string> failure_;
};

// A hung X server: a listening socket at /tmp/.X11-unix/X<n>, for a display number nobody uses,
// that takes connections and never answers. DISPLAY points at it while it lives.
class SilentXServer {
 public:
  SilentXServer();
  ~SilentXServer();
  SilentXServer(const SilentXServer&) = delete;
  SilentXServer& operator=(const SilentXServer&) = delete;

  const std::optional<std::string>& failure() const { return failure_; }
  const std::string& display() const { return display_; }

 private:
  int fd_ = -1;
  std::string path_;
  std::string display_;
  std::optional<std::string> saved_display_;
  std::optional<std::string> failure_;
};

}  // namespace vorbellix::testing
