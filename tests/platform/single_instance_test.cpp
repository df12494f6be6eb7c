#include "platform/plugins/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "fakes/temp_home.hpp"

namespace vorbellix::platform::plugins {
namespace {

using namespace std::chrono_literals;

// Hand-overs the server received, waited for without polling.
class Received {
 public:
  SingleInstanceServer::OnMessage sink() {
    return [this](HandOver h) {
      std::lock_guard<std::mutex> l(m_);
      got_.push_back(std::move(h));
      cv_.notify_all();
    };
  }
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
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

class SingleInstanceChannel : public ::testing::Test {
 protected:
  testing::TempHome home;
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

TEST_F(SingleInstanceChannel, AConnectionGetsOneDeadlineForItsWholeMessage) {
  auto server = SingleInstanceServer::listen(socket, received.sink(), {.deadline = 300ms, .max_connections = 16});
  ASSERT_TRUE(server) << server.error().message();
  const int fd = connect_raw(socket);
  const auto start = std::chrono::steady_clock::now();
  // A byte now and then keeps no per-read time-out from firing; the deadline still does.
  for (char c : std::string("{\"args\":")) {
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(answer_of(fd), "") << "closed without an answer";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ::close(fd);
  EXPECT_EQ(forward_to_running(socket, {{"vorbellix"}, "/"}), true);
}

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
  const std::string deep = "{\"args\":[\"vorbellix\"],\"x\":" + std::string(100000, '[') + "\n";
  ASSERT_EQ(::send(fd, deep.data(), deep.size(), MSG_NOSIGNAL), static_cast<ssize_t>(deep.size()));
  EXPECT_EQ(answer_of(fd), "");
  ::close(fd);
  EXPECT_EQ(forward_to_running(socket, {{"vorbellix"}, "/"}), true);
  EXPECT_EQ(received.wait_for(1).size(), 1u);
}

}  // namespace
}  // namespace vorbellix::platform::plugins
