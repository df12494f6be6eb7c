#include "platform/plugins/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/socket_io.hpp"
#include "core/threads.hpp"
#include "core/try.hpp"
#include "platform/plugins/deep_link.hpp"

namespace vorbellix::platform::plugins {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::platform::single_instance";
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr auto kHandOverRetry = std::chrono::milliseconds(50);

std::string os_text(int err) { return std::strerror(err); }

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() { return std::exchange(fd, -1); }
};

core::Result<sockaddr_un> address(const std::filesystem::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = socket.string();
  if (p.size() >= sizeof(addr.sun_path)) return core::fail(fmt::format("the socket path {} is too long", p));
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

void set_timeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

using core::send_all;

// Reads up to the first line break; nothing on a time-out, an early close or an over-long line.
std::optional<std::string> read_line(int fd, std::size_t cap) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
    if (const auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    if (out.size() > cap) return std::nullopt;
  }
}

std::optional<HandOver> parse_message(const std::string& line) {
  const auto j = core::json::parse(line);
  if (!j || !j->is_object()) return std::nullopt;
  const auto args = j->find("args");
  if (args == j->end() || !args->is_array()) return std::nullopt;
  HandOver m;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    m.args.push_back(a.get<std::string>());
  }
  if (const auto cwd = j->find("cwd"); cwd != j->end() && cwd->is_string()) m.cwd = cwd->get<std::string>();
  return m;
}

// The runtime folder holds the instance's own folder: another user who may rename entries there could
// swap that folder for one of theirs and take the hand-overs. It must belong to this user or to root,
// and be writable by no one else unless only owners may rename (the sticky bit, as on /tmp).
core::Status safe_runtime_folder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return core::fail(fmt::format("{}: {}", dir.string(), os_text(errno)));
  const bool owner_ok = st.st_uid == ::getuid() || st.st_uid == 0;
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
  if (!S_ISDIR(st.st_mode) || !owner_ok || others_write)
    return core::fail(fmt::format("{} can be changed by other users: make it private (chmod 700) or point "
                                  "XDG_RUNTIME_DIR at a private folder",
                                  dir.string()));
  return {};
}

core::Status private_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return core::fail(fmt::format("could not create {}: {}", dir.string(), ec.message()));
  if (auto ok = safe_runtime_folder(dir.parent_path()); !ok) return ok;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return core::fail(fmt::format("{}: {}", dir.string(), os_text(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return core::fail(fmt::format("{} is not a folder of this user", dir.string()));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return core::fail(fmt::format("{}: {}", dir.string(), os_text(errno)));
  return {};
}

}  // namespace

std::filesystem::path single_instance_socket(std::string_view identifier) {
  return core::paths::runtime_dir() / std::string(identifier) / "single-instance.sock";
}

std::filesystem::path single_instance_lock(std::string_view identifier) {
  return single_instance_socket(identifier).parent_path() / "single-instance.lock";
}

std::filesystem::path commands_lock(std::string_view identifier) {
  return single_instance_socket(identifier).parent_path() / "commands.lock";
}

namespace {

// Open-file-description locks: they belong to the open file, as a flock does, and F_OFD_GETLK
// reports a holder without taking anything.
struct flock whole_file(short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return l;
}

}  // namespace

CommandMark CommandMark::take(std::string_view identifier) {
  const auto lock = commands_lock(identifier);
  if (auto ok = private_folder(lock.parent_path()); !ok) {
    core::log::warn(kTarget, "a running command goes uncounted: {}", ok.error().message());
    return CommandMark(-1);
  }
  Fd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (fd.fd < 0) {
    core::log::warn(kTarget, "a running command goes uncounted: {}: {}", lock.string(), os_text(errno));
    return CommandMark(-1);
  }
  struct flock l = whole_file(F_RDLCK);
  int rc;
  do {
    rc = ::fcntl(fd.fd, F_OFD_SETLKW, &l);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    core::log::warn(kTarget, "a running command goes uncounted: {}: {}", lock.string(), os_text(errno));
    return CommandMark(-1);
  }
  return CommandMark(std::exchange(fd.fd, -1));
}

CommandMark::~CommandMark() {
  if (fd_ >= 0) ::close(fd_);
}

bool command_lock_held(const std::filesystem::path& lock) {
  Fd fd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (fd.fd < 0) return false;
  struct flock l = whole_file(F_WRLCK);
  return ::fcntl(fd.fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
}

core::Result<bool> forward_to_running(const std::filesystem::path& socket, const HandOver& message) {
  auto addr = VX_TRY(address(socket));
  // Arguments and folders are bytes; a sequence that is not UTF-8 travels as U+FFFD. Made before
  // connecting, so the line follows the connection at once.
  const Json j = {{"args", message.args}, {"cwd", message.cwd}};
  const std::string line = core::json::compact(j) + "\n";
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return core::fail(os_text(errno));
  // Before connecting: a hung instance whose backlog is full would stall the connect too.
  set_timeouts(fd.fd, 5000);
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_un)) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ECONNREFUSED) return false;
    return core::fail(fmt::format("could not reach the running instance: {}", os_text(err)));
  }
  // The arguments and folder go only to this user's own instance.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid())
    return core::fail(fmt::format("{} belongs to another user's process", socket.string()));
  if (!send_all(fd.fd, line)) return core::fail("the running instance did not take the arguments");
  const auto answer = read_line(fd.fd, 16);
  if (!answer || *answer != "ok") return core::fail("the running instance did not confirm the arguments");
  return true;
}

core::Result<std::unique_ptr<SingleInstanceServer>> SingleInstanceServer::listen(const std::filesystem::path& socket,
                                                                                  OnMessage on_message, Limits limits) {
  VX_TRY(private_folder(socket.parent_path()));
  auto addr = VX_TRY(address(socket));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.fd < 0) return core::fail(os_text(errno));
  // Whatever stands at the path is stale (only the lock's holder gets here) and goes, but a folder
  // may hold the user's files.
  if (::unlink(socket.c_str()) != 0 && errno == EISDIR)
    return core::fail(fmt::format("{} is a folder, not the instance's socket: remove or rename it", socket.string()));
  const mode_t old = ::umask(077);
  const int rc = ::bind(fd.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_un));
  const int err = errno;
  ::umask(old);
  if (rc != 0) return core::fail(fmt::format("could not listen on {}: {}", socket.string(), os_text(err)));
  if (::listen(fd.fd, 16) != 0) return core::fail(fmt::format("could not listen on {}: {}", socket.string(), os_text(errno)));
  return std::unique_ptr<SingleInstanceServer>(
      new SingleInstanceServer(fd.release(), socket, std::move(on_message), limits));
}

SingleInstanceServer::SingleInstanceServer(int fd, std::filesystem::path socket, OnMessage on_message, Limits limits)
    : fd_(fd), socket_(std::move(socket)), on_message_(std::move(on_message)), limits_(limits) {
  thread_ = core::threads::spawn("single-instance", [this](std::stop_token st) { serve(st); });
}

SingleInstanceServer::~SingleInstanceServer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::unlink(socket_.c_str());
}

namespace {

struct Peer {
  std::unique_ptr<Fd> fd;
  std::string bytes;
  std::chrono::steady_clock::time_point deadline;
};

// Reads what the peer has sent so far: the message once its line is complete, nothing while it
// is still coming; `done` is set when the connection is finished either way.
std::optional<std::string> take_available(Peer& peer, bool& done) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(peer.fd->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    if (n <= 0) {
      done = true;
      return std::nullopt;
    }
    peer.bytes.append(buf, static_cast<std::size_t>(n));
    if (const auto nl = peer.bytes.find('\n'); nl != std::string::npos) {
      done = true;
      return peer.bytes.substr(0, nl);
    }
    if (peer.bytes.size() > kMaxMessage) {
      done = true;
      return std::nullopt;
    }
  }
}

// Reads what `peer` has sent and, once its line is complete, answers and hands it on: true when the
// connection is finished either way.
bool serve_peer(Peer& peer, const SingleInstanceServer::OnMessage& on_message) {
  bool done = false;
  auto line = take_available(peer, done);
  if (!done) return false;
  if (!line) return true;
  auto message = parse_message(*line);
  if (!message) {
    core::log::warn(kTarget, "a second launch sent an unreadable message");
    return true;
  }
  send_all(peer.fd->fd, "ok\n");
  on_message(*std::move(message));
  return true;
}

}  // namespace

void SingleInstanceServer::serve(std::stop_token st) {
  std::vector<Peer> peers;
  while (!st.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(peers, [&](const Peer& p) { return p.deadline <= now; });
    int wait_ms = 200;
    for (const auto& p : peers)
      wait_ms = std::min<int>(wait_ms, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count()));
    std::vector<pollfd> polled{{fd_, POLLIN, 0}};
    for (const auto& p : peers) polled.push_back({p.fd->fd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), std::max(wait_ms, 1)) <= 0) continue;

    std::vector<Peer> kept;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (polled[i + 1].revents == 0 || !serve_peer(peers[i], on_message_)) kept.push_back(std::move(peers[i]));
    }
    peers = std::move(kept);

    if ((polled[0].revents & POLLIN) == 0) continue;
    for (;;) {
      auto client = std::make_unique<Fd>(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (client->fd < 0) break;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(client->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        core::log::warn(kTarget, "a second launch from another user was refused");
        continue;
      }
      // A launch sends its line as soon as it connects, so it has usually arrived by now: served at
      // once, and a peer pushed out at the cap is read a last time, it is not lost to a crowd of
      // connections accepted after it.
      Peer peer{std::move(client), {}, std::chrono::steady_clock::now() + limits_.deadline};
      if (serve_peer(peer, on_message_)) continue;
      if (peers.size() >= limits_.max_connections) {
        serve_peer(peers.front(), on_message_);
        peers.erase(peers.begin());
      }
      peers.push_back(std::move(peer));
    }
  }
}

SingleInstancePlugin::SingleInstancePlugin(std::vector<std::string> argv, Callback callback, std::function<void()> end_process,
                                           std::chrono::milliseconds hand_over_deadline)
    : argv_(std::move(argv)),
      callback_(std::move(callback)),
      end_process_(std::move(end_process)),
      hand_over_deadline_(hand_over_deadline) {
  if (!end_process_) end_process_ = [] { std::exit(0); };
}

core::Status SingleInstancePlugin::start(Shell& shell) {
  const auto socket = single_instance_socket(shell.config().identifier);
  if (auto ok = private_folder(socket.parent_path()); !ok) return ok;
  // The instance holds this lock for as long as it runs, so a process that finds it held knows an
  // instance is there (perhaps still starting, or busy) and never takes over its socket.
  const auto lock_path = single_instance_lock(shell.config().identifier);
  char cwd[4096];
  HandOver me{argv_, ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string()};
  const auto give_up = std::chrono::steady_clock::now() + hand_over_deadline_;
  for (;;) {
    auto lock = core::fs::FileLock::try_on_file(lock_path);
    if (!lock) return core::fail(fmt::format("could not open {}: {}", lock_path.string(), lock.error().message()));
    if (*lock) {
      instance_lock_ = std::move(**lock);
      break;
    }
    auto forwarded = forward_to_running(socket, me);
    if (forwarded && *forwarded) {
      end_process_();
      return {};
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      return core::fail(forwarded ? "another instance is running but did not answer"
                                  : "another instance is running but " + forwarded.error().message());
    }
    std::this_thread::sleep_for(kHandOverRetry);
  }
  Shell* app = &shell;
  auto server = VX_TRY(SingleInstanceServer::listen(socket, [this, app](HandOver m) {
    core::Runtime::global().spawn([this, app, m = std::move(m)]() mutable {
      if (auto* links = app->plugin<DeepLinkPlugin>()) links->handle_urls(*app, m.args);
      if (callback_) callback_(*app, std::move(m.args), std::move(m.cwd));
    });
  }));
  server_ = std::move(server);
  return {};
}

}  // namespace vorbellix::platform::plugins
