#include "platform/plugins/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/threads.hpp"
#include "platform/plugins/deep_link.hpp"

namespace vorbellix::platform::plugins {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::platform::single_instance";
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kPeerTimeoutMs = 2000;

std::string os_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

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

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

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
  try {
    const auto j = Json::parse(line);
    if (!j.is_object() || !j.contains("args") || !j["args"].is_array()) return std::nullopt;
    HandOver m;
    for (const auto& a : j["args"]) {
      if (!a.is_string()) return std::nullopt;
      m.args.push_back(a.get<std::string>());
    }
    if (j.contains("cwd") && j["cwd"].is_string()) m.cwd = j["cwd"].get<std::string>();
    return m;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

core::Status private_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return core::fail(fmt::format("could not create {}: {}", dir.string(), ec.message()));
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

core::Result<bool> forward_to_running(const std::filesystem::path& socket, const HandOver& message) {
  auto addr = address(socket);
  if (!addr) return std::unexpected(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return core::fail(os_text(errno));
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ECONNREFUSED) return false;
    return core::fail(fmt::format("could not reach the running instance: {}", os_text(err)));
  }
  set_timeouts(fd.fd, 5000);
  Json j = {{"args", message.args}, {"cwd", message.cwd}};
  if (!send_all(fd.fd, j.dump() + "\n")) return core::fail("the running instance did not take the arguments");
  const auto answer = read_line(fd.fd, 16);
  if (!answer || *answer != "ok") return core::fail("the running instance did not confirm the arguments");
  return true;
}

core::Result<std::unique_ptr<SingleInstanceServer>> SingleInstanceServer::listen(const std::filesystem::path& socket,
                                                                                  OnMessage on_message) {
  if (auto ok = private_folder(socket.parent_path()); !ok) return std::unexpected(ok.error());
  auto addr = address(socket);
  if (!addr) return std::unexpected(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return core::fail(os_text(errno));
  ::unlink(socket.c_str());
  const mode_t old = ::umask(077);
  const int rc = ::bind(fd.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un));
  const int err = errno;
  ::umask(old);
  if (rc != 0) return core::fail(fmt::format("could not listen on {}: {}", socket.string(), os_text(err)));
  if (::listen(fd.fd, 16) != 0) return core::fail(fmt::format("could not listen on {}: {}", socket.string(), os_text(errno)));
  return std::unique_ptr<SingleInstanceServer>(new SingleInstanceServer(fd.release(), socket, std::move(on_message)));
}

SingleInstanceServer::SingleInstanceServer(int fd, std::filesystem::path socket, OnMessage on_message)
    : fd_(fd), socket_(std::move(socket)), on_message_(std::move(on_message)) {
  thread_ = core::threads::spawn("single-instance", [this](std::stop_token st) { serve(st); });
}

SingleInstanceServer::~SingleInstanceServer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::unlink(socket_.c_str());
}

void SingleInstanceServer::serve(std::stop_token st) {
  while (!st.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, 200);
    if (n <= 0) continue;
    Fd client(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (client.fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(client.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      core::log::warn(kTarget, "a second launch from another user was refused");
      continue;
    }
    set_timeouts(client.fd, kPeerTimeoutMs);
    const auto line = read_line(client.fd, kMaxMessage);
    if (!line) continue;
    auto message = parse_message(*line);
    if (!message) {
      core::log::warn(kTarget, "a second launch sent an unreadable message");
      continue;
    }
    send_all(client.fd, "ok\n");
    on_message_(*std::move(message));
  }
}

SingleInstancePlugin::SingleInstancePlugin(std::vector<std::string> argv, Callback callback, std::function<void()> end_process)
    : argv_(std::move(argv)), callback_(std::move(callback)), end_process_(std::move(end_process)) {
  if (!end_process_) end_process_ = [] { std::exit(0); };
}

core::Status SingleInstancePlugin::start(Shell& shell) {
  const auto socket = single_instance_socket(shell.config().identifier);
  if (auto ok = private_folder(socket.parent_path()); !ok) return ok;
  // Checking for a running instance and taking its place happen under one lock, so two processes
  // started together cannot both become the instance.
  const auto lock_path = socket.parent_path() / "single-instance.lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.fd < 0) return core::fail(fmt::format("could not open {}: {}", lock_path.string(), os_text(errno)));
  while (::flock(lock.fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  char cwd[4096];
  HandOver me{argv_, ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string()};
  auto forwarded = forward_to_running(socket, me);
  if (forwarded && *forwarded) {
    ::close(lock.release());
    end_process_();
    return {};
  }
  if (!forwarded) core::log::warn(kTarget, "{}", forwarded.error().message());
  Shell* app = &shell;
  auto server = SingleInstanceServer::listen(socket, [this, app](HandOver m) {
    core::Runtime::global().spawn([this, app, m = std::move(m)]() mutable {
      if (auto* links = app->plugin<DeepLinkPlugin>()) links->handle_urls(*app, m.args);
      if (callback_) callback_(*app, std::move(m.args), std::move(m.cwd));
    });
  });
  if (!server) return std::unexpected(server.error());
  server_ = *std::move(server);
  return {};
}

}  // namespace vorbellix::platform::plugins
