/*
 * Runs a SingleInstanceServer on a Unix socket and hands it messages, through forward_to_running
 * as a second launch would or over raw connections that stall, crowd or send bad input. The
 * server's callback puts hand-overs into the fixture's Received, and a test reads them with
 * wait_for. The server is a local of the test body, so it is gone before the fixture members its
 * callback points at. One test instead forks a listener of another user, to check the sending
 * side.
 */
#include "platform/plugins/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "fakes/temp_home.hpp"

namespace vorbellix::platform::plugins {
namespace {

using namespace std::chrono_literals;

// Hand-overs the server received, waited for without polling.
class Received {
 public:
  // Captures `this`, so the collector must outlive the server that holds the callback.
  SingleInstanceServer::OnMessage sink() {
    return [this](HandOver h) {
      std::lock_guard<std::mutex> l(m_);
      got_.push_back(std::move(h));
      cv_.notify_all();
    };
  }
  // Returns a copy once `n` hand-overs are in or ten seconds have passed, so the caller has to
  // check the size. Nothing is taken out, so `n` counts from the start of the test.
  std::vector<HandOver> wait_for(std::size_t n) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, 10s, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<HandOver> got_;
};

// The caller owns the descriptor and closes it. A Unix stream connect can succeed while the
// connection is still queued, before the server has accepted it.
int connect_raw(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  return fd;
}

// What the server does to a connection: the bytes it answered before closing it.
std::string answer_of(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[64];
  // Ends when the server closes, or with -1 when the ten-second limit runs out, so an empty answer
  // can mean either; the deadline test tells them apart by the time taken.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

class SingleInstanceChannel : public ::testing::Test {
 protected:
  testing::TempHome home;
  // Needs `home` declared above it: members are built in order, so the path is worked out once the
  // temporary home exists.
  std::filesystem::path socket = single_instance_socket("com.brindlet.vorbellix");
  Received received;
};

// Peers that dribble, idle or crowd the server: the next real hand-over is still taken at once.
TEST_F(SingleInstanceChannel, SlowIdleAndCrowdingPeersDoNotHoldTheServer) {
  struct Row {
    const char* name;
    std::function<std::vector<int>()> crowd;
  };
  const Row rows[] = {
      {"a peer that has sent half a line", [&] {
         const int fd = connect_raw(socket);
         EXPECT_EQ(::send(fd, "{\"args\"", 7, MSG_NOSIGNAL), 7);
         return std::vector<int>{fd};
       }},
      {"200 idle connections", [&] {
         std::vector<int> fds;
         for (int i = 0; i < 200; ++i) fds.push_back(connect_raw(socket));
         return fds;
       }},
  };
  // The deadline is far beyond the two seconds allowed below, so a quick hand-over cannot come
  // from the stalled peers timing out. The 200 connections go well past the cap of 16.
  auto server = SingleInstanceServer::listen(socket, received.sink(), {.deadline = 60s, .max_connections = 16});
  ASSERT_TRUE(server) << server.error().message();
  std::size_t expected = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto fds = r.crowd();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(forward_to_running(socket, {{"vorbellix", "--toggle"}, "/"}), true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(received.wait_for(++expected).size(), expected);
    for (int fd : fds) ::close(fd);
  }
}

// Eight bytes at 50 ms apiece take about 400 ms, past the 300 ms deadline, though the planned gap
// between two bytes is far shorter.
TEST_F(SingleInstanceChannel, AConnectionGetsOneDeadlineForItsWholeMessage) {
  auto server = SingleInstanceServer::listen(socket, received.sink(), {.deadline = 300ms, .max_connections = 16});
  ASSERT_TRUE(server) << server.error().message();
  const int fd = connect_raw(socket);
  const auto start = std::chrono::steady_clock::now();
  // A byte now and then keeps no per-read time-out from firing; the deadline still does.
  for (char c : std::string("{\"args\":")) {
    // A failed send means that the connection is already closed; MSG_NOSIGNAL gives an error
    // instead of a signal that would end the test.
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(answer_of(fd), "") << "closed without an answer";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ::close(fd);
  EXPECT_EQ(forward_to_running(socket, {{"vorbellix"}, "/"}), true);
}

// E9 opens a three-byte sequence that does not follow and becomes one U+FFFD, the bytes EF BF BD.
// FF and FE cannot occur in UTF-8 and become one each, so the folder ends in two.
TEST_F(SingleInstanceChannel, ArgumentsAndFolderThatAreNotUtf8ArriveWithReplacements) {
  auto server = SingleInstanceServer::listen(socket, received.sink());
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ(forward_to_running(socket, {{"vorbellix", "--toggle", "caf\xE9"}, "/tmp/\xFF\xFE"}), true);
  const auto got = received.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"vorbellix", "--toggle", "caf\xEF\xBF\xBD"}));
  EXPECT_EQ(got[0].cwd, "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(SingleInstanceChannel, MessagesNestedPastTheLimitAreDropped) {
  auto server = SingleInstanceServer::listen(socket, received.sink());
  ASSERT_TRUE(server) << server.error().message();
  const int fd = connect_raw(socket);
  // The closing newline makes this a complete line, so the server can drop it for its depth and
  // not for being unfinished.
  const std::string deep = "{\"args\":[\"vorbellix\"],\"x\":" + std::string(100000, '[') + "\n";
  ASSERT_EQ(::send(fd, deep.data(), deep.size(), MSG_NOSIGNAL), static_cast<ssize_t>(deep.size()));
  EXPECT_EQ(answer_of(fd), "");
  ::close(fd);
  EXPECT_EQ(forward_to_running(socket, {{"vorbellix"}, "/"}), true);
  EXPECT_EQ(received.wait_for(1).size(), 1u);
}

// Anyone who may rename entries in the runtime folder could swap the instance's folder for one of
// their own and take the hand-overs.
TEST_F(SingleInstanceChannel, ARuntimeFolderOthersCanChangeIsRefused) {
  struct Row {
    const char* name;
    // In a folder with the sticky bit, an entry can be renamed by its owner, the folder's owner or
    // root alone, so 01777 passes where 0777 does not.
    mode_t mode;
    bool refused;
  };
  const Row rows[] = {
      {"private", 0700, false},
      {"writable by all, sticky like /tmp", 01777, false},
      {"writable by all", 0777, true},
      {"writable by the group", 0770, true},
  };
  const auto runtime = socket.parent_path().parent_path();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(::chmod(runtime.c_str(), r.mode), 0);
    auto server = SingleInstanceServer::listen(socket, received.sink());
    EXPECT_EQ(!server, r.refused);
    EXPECT_EQ(server ? "" : server.error().message(),
              r.refused ? runtime.string() + " can be changed by other users: make it private (chmod 700) or point "
                                             "XDG_RUNTIME_DIR at a private folder"
                        : "");
  }
  ::chmod(runtime.c_str(), 0700);
}

// Only the holder of the instance's lock listens, so whatever stands at the socket path is stale: it
// is replaced, except a folder, which may hold the user's files.
TEST_F(SingleInstanceChannel, WhatStandsAtTheSocketPathIsReplacedUnlessAFolder) {
  struct Row {
    const char* name;
    std::function<void()> make;
    std::string error;
  };
  const auto target = home.root() / "target.txt";
  const Row rows[] = {
      {"a regular file", [&] { testing::write_text(socket, "x"); }, ""},
      {"a link to a file", [&] { std::filesystem::create_symlink(testing::write_text(target, "keep"), socket); }, ""},
      {"a folder", [&] { std::filesystem::create_directories(socket / "notes"); },
       socket.string() + " is a folder, not the instance's socket: remove or rename it"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::create_directories(socket.parent_path());
    ::chmod(socket.parent_path().c_str(), 0700);
    r.make();
    {
      auto server = SingleInstanceServer::listen(socket, received.sink());
      EXPECT_EQ(server ? "" : server.error().message(), r.error);
      if (server) {
        EXPECT_EQ(forward_to_running(socket, {{"vorbellix"}, "/"}), true);
      }
    }
    std::error_code ec;
    // Clears the path for the next row, as create_symlink fails on an existing name.
    std::filesystem::remove_all(socket, ec);
  }
  // The link itself was replaced; the file it pointed to was not written or removed.
  EXPECT_EQ(testing::read_text(target), "keep");
}

// A socket that another user's process listens on never gets this user's arguments.
TEST_F(SingleInstanceChannel, ArgumentsGoOnlyToThisUsersInstance) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  constexpr uid_t kNobody = 65534;
  char outer[] = "/tmp/vx-other-XXXXXX";
  ASSERT_NE(::mkdtemp(outer), nullptr);
  // A failed ASSERT returns from the test at once, so the folder is removed by a destructor. The
  // child leaves through _exit, which runs no destructors, and so does not delete it under the
  // parent.
  const struct Removed {
    const char* path;
    ~Removed() { std::filesystem::remove_all(path); }
  } removed{outer};
  ::chmod(outer, 0755);
  const std::filesystem::path dir = std::filesystem::path(outer) / "theirs";
  std::filesystem::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  const auto theirs = dir / "single-instance.sock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(10);
    // The group goes first, since after setuid the process has no right left to change it.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, theirs.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
    if (::write(ready[1], "r", 1) != 1) ::_exit(4);
    const int c = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    // Answers `ok` to whatever arrives, so arguments sent by mistake would look like a hand-over
    // to the parent. A connection closed without data gives 0 here.
    if (::recv(c, buf, sizeof buf, 0) > 0) ::send(c, "ok\n", 3, MSG_NOSIGNAL);
    ::_exit(0);
  }
  // The child's end only: a child that fails before listening ends the read.
  ::close(ready[1]);
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  const auto forwarded = forward_to_running(theirs, {{"vorbellix", "--toggle"}, "/home/me"});
  EXPECT_EQ(forwarded ? "handed over" : forwarded.error().message(),
            theirs.string() + " belongs to another user's process");
  int status = 0;
  ::waitpid(child, &status, 0);
  // The exit codes 2, 3 and 4 name the step that failed; a child ended by the alarm fails this
  // too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
}

// A launch whose whole line is already waiting is served even when more connections than the cap
// arrive behind it before the server gets to it.
TEST_F(SingleInstanceChannel, AHandOverAlreadySentIsNotPushedOutByLaterConnections) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> calls = 0;
  auto sink = received.sink();
  auto server = SingleInstanceServer::listen(
      socket,
      [&, released](HandOver h) {
        // The first hand-over keeps the server busy while the others queue up.
        if (calls++ == 0) released.wait();
        sink(std::move(h));
      },
      {.deadline = 60s, .max_connections = 4});
  ASSERT_TRUE(server) << server.error().message();
  // Must return while the callback is still blocked, as the release comes further down: the answer
  // cannot wait for the callback to finish.
  ASSERT_EQ(forward_to_running(socket, {{"vorbellix", "--start"}, "/"}), true);
  const int launch = connect_raw(socket);
  const std::string line = R"({"args":["vorbellix","--toggle"],"cwd":"/"})"
                           "\n";
  ASSERT_EQ(::send(launch, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  std::vector<int> crowd;
  // With `launch` these make five waiting connections against a cap of four, and `launch` is the
  // oldest.
  for (int i = 0; i < 4; ++i) crowd.push_back(connect_raw(socket));
  release.set_value();
  EXPECT_EQ(answer_of(launch), "ok\n");
  const auto got = received.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].args, (std::vector<std::string>{"vorbellix", "--toggle"}));
  ::close(launch);
  for (const int fd : crowd) ::close(fd);
}

}  // namespace
}  // namespace vorbellix::platform::plugins
