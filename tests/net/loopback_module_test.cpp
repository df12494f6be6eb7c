// The listener module (libvorbellix-loopback.so, which links cpp-httplib) is opened when the first
// listener starts, not at the program's start; a module that is missing, not a library, or not ours
// makes the listener's start fail with an error naming it.
#include <dlfcn.h>
#include <link.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/temp_home.hpp"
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

}  // namespace
}  // namespace vorbellix::net
