// The listener module (libvorbellix-loopback.so, which links cpp-httplib) is opened when the first
// listener starts, not at the program's start; a module that is missing, not a library, or not ours
// makes the listener's start fail with an error naming it.
#include <dlfcn.h>
#include <link.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/loopback_peer.hpp"
#include "fakes/temp_home.hpp"
#include "net/internal/loopback_module.hpp"
#include "net/loopback.hpp"

namespace vorbellix::net {
namespace {

using namespace std::chrono_literals;

bool listener_module_mapped() {
  bool found = false;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        if (name.ends_with("/libvorbellix-loopback.so")) *static_cast<bool*>(data) = true;
        return 0;
      },
      &found);
  return found;
}

// Read before main: every library the program records is mapped by then, and no listener has run.
const bool listener_module_mapped_at_start = listener_module_mapped();

std::string shared_library_of_libc() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&std::strlen), &info) || !info.dli_fname) return {};
  return info.dli_fname;
}

LoopbackReply answer_ok(const LoopbackRequest&) { return LoopbackReply{200, "text/plain; charset=utf-8", "ok", {}, true}; }

TEST(LoopbackModule, TheFirstListenerOpensItAndServesThroughIt) {
  EXPECT_FALSE(listener_module_mapped_at_start) << "the program loads the listener module at its start";
  if (listener_module_mapped()) GTEST_SKIP() << "a listener started earlier in this process (ctest runs this case alone)";

  auto listener = LoopbackListener::bind(answer_ok);
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_TRUE(listener_module_mapped());

  HttpClient client;
  auto page = client.send(Request::get((*listener)->url() + "/?code=c1"));
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->body, "ok");
  auto got = (*listener)->wait(5000ms);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->query, "code=c1");
  (*listener)->stop();

  // A second listener uses the module already open.
  auto second = LoopbackListener::bind(answer_ok);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE((*second)->port(), 0);
}

TEST(LoopbackModule, AModuleThatCannotBeOpenedGivesAnErrorNamingIt) {
  testing::TempHome home;
  const auto not_a_library = testing::write_text(home.root() / "lib" / "libvorbellix-loopback.so", "not an ELF file\n");
  const std::string libc = shared_library_of_libc();
  ASSERT_FALSE(libc.empty());
  struct Case {
    std::string name;
    std::vector<std::filesystem::path> candidates;
    std::vector<std::string> error_has;
  };
  const std::vector<Case> cases{
      {"missing",
       {home.root() / "nowhere" / "libvorbellix-loopback.so"},
       {"could not start the listener: the listener module libvorbellix-loopback.so was not found (looked for ",
        (home.root() / "nowhere" / "libvorbellix-loopback.so").string()}},
      {"not a library",
       {home.root() / "absent.so", not_a_library},
       {"could not start the listener: " + not_a_library.string() + " could not be loaded: ", "(install libcpp-httplib"}},
      {"not the module",
       {libc},
       {"could not start the listener: " + libc + " is not the listener module: it lacks vorbellix_loopback_server_new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = LoopbackListener::bind_with_module(c.candidates, answer_ok);
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().kind, HttpErrorKind::Other);
    for (const auto& part : c.error_has)
      EXPECT_NE(listener.error().message().find(part), std::string::npos) << listener.error().message();
  }

  // The first candidate that exists is taken: here the build's own module, which serves.
  const char* build = std::getenv("VX_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  auto ours = LoopbackListener::bind_with_module(
      {home.root() / "absent.so", std::filesystem::path(build) / "libvorbellix-loopback.so"}, answer_ok);
  ASSERT_TRUE(ours) << ours.error().message();
  EXPECT_GT((*ours)->port(), 0);
}


// The server's side of a listener whose test decides when each connection's thread starts and
// when the answers go: every exchange is held until started, every answer until released.
class HeldHost final : public loopback_module::Host {
 public:
  ~HeldHost() { join_connections(); }

  LoopbackReply serve(LoopbackRequest request) override {
    std::unique_lock lock(mutex_);
    served_.push_back(request.query);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return answer_ok(request);
  }
  void start_connection(std::function<void()> body) override {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(body));
    changed_.notify_all();
  }
  void join_connections() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  // Runs the exchange of the connection accepted `at`-th (from 0) on a thread of its own.
  void start(std::size_t at) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, body = std::move(held_.at(at))] {
      body();
      std::lock_guard ended(mutex_);
      ++ended_;
      changed_.notify_all();
    });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits (at most ten seconds) until `ready` holds of the held connections, the queries served so
  // far and the count of exchanges ended.
  bool wait_until(const std::function<bool(std::size_t held, const std::vector<std::string>& served, int ended)>& ready) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return ready(held_.size(), served_, ended_); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::function<void()>> held_;
  std::vector<std::thread> threads_;
  std::vector<std::string> served_;
  int ended_ = 0;
  bool released_ = false;
};

bool has(const std::vector<std::string>& served, const std::string& query) {
  return std::find(served.begin(), served.end(), query) != served.end();
}

// Under load the threads of a crowd of connections may start after the thread of the one that
// came last; past the server's cap of open connections, the connection accepted first goes, not
// the one whose thread started first.
TEST(LoopbackModule, PastItsCapTheServerDropsTheConnectionsAcceptedFirst) {
  const char* build = std::getenv("VX_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  const auto file = std::filesystem::path(build) / loopback_module::kLoopbackModuleFile;
  void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  const auto make = reinterpret_cast<decltype(&vorbellix_loopback_server_new)>(
      ::dlsym(module, loopback_module::kLoopbackModuleEntry));
  ASSERT_NE(make, nullptr);

  HeldHost host;
  std::unique_ptr<loopback_module::Server> server(make(&host));
  ASSERT_NE(server, nullptr);
  const auto port = server->listen(0).port;
  ASSERT_NE(port, 0);
  // Whatever fails below, no exchange stays held once the server stops.
  const auto stop = [&] {
    host.release();
    server->stop();
  };

  constexpr int kPeers = 20;  // more than the cap
  std::vector<int> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(testing::connect_loopback(port));
    const std::string request = "GET /?peer=" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_EQ(::send(peers.back(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  // The browser's request comes once every peer's connection was accepted.
  const bool peers_accepted = host.wait_until([](std::size_t held, auto&, int) { return held == kPeers; });
  auto page = std::async(std::launch::async, [url = "http://127.0.0.1:" + std::to_string(port)] {
    return HttpClient{}.send(Request::get(url + "/?state=s1").with_timeout(10000ms));
  });
  const bool all_accepted = host.wait_until([](std::size_t held, auto&, int) { return held == kPeers + 1; });
  if (!peers_accepted || !all_accepted) {
    stop();
    FAIL() << "the listener did not accept every connection";
  }

  // The browser's thread starts first and is serving before any peer's thread has started.
  host.start(kPeers);
  const bool browser_serving = host.wait_until([](std::size_t, auto& served, int) { return has(served, "state=s1"); });
  for (int i = 0; i < kPeers; ++i) host.start(i);
  // Each peer is then either serving too or was dropped.
  const bool peers_settled =
      host.wait_until([](std::size_t, auto& served, int ended) { return static_cast<int>(served.size()) - 1 + ended == kPeers; });
  host.release();
  const auto reply = page.get();
  EXPECT_TRUE(browser_serving);
  EXPECT_TRUE(peers_settled);
  EXPECT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply ? reply->body : "", "ok");
  stop();
  for (const int fd : peers) ::close(fd);
}

}  // namespace
}  // namespace vorbellix::net
