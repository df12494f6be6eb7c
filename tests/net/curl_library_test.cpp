#include "net/curl_library.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/fake_server.hpp"
#include "net/http.hpp"

namespace vorbellix::net {
namespace {

using namespace std::chrono_literals;

// The DT_NEEDED entries of the running program (the first object dl_iterate_phdr reports).
std::vector<std::string> libraries_this_program_records() {
  std::vector<std::string> out;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) -> int {
        auto& names = *static_cast<std::vector<std::string>*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
          const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          const char* strings = nullptr;
          for (const auto* d = dyn; d->d_tag != DT_NULL; ++d)
            if (d->d_tag == DT_STRTAB) strings = reinterpret_cast<const char*>(d->d_un.d_ptr);
          for (const auto* d = dyn; strings && d->d_tag != DT_NULL; ++d)
            if (d->d_tag == DT_NEEDED) names.emplace_back(strings + d->d_un.d_val);
        }
        return 1;  // the program only
      },
      &out);
  return out;
}

TEST(CurlLibrary, TheFirstRequestOpensItAndTheProgramDoesNotRecordIt) {
  const auto recorded = libraries_this_program_records();
  ASSERT_FALSE(recorded.empty());
  for (const auto& lib : recorded) EXPECT_NE(lib, std::string(curl::kSoname));

  testing::FakeServer server;
  server.on("GET", "/hello", testing::FakeReply::text("hi"));
  auto got = HttpClient(ClientOptions{"", 5000ms, std::nullopt}).send(Request::get(server.url("/hello")));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "hi");

  void* loaded = ::dlopen(std::string(curl::kSoname).c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(loaded, nullptr) << "the request went through, so libcurl should be in the process";
  if (loaded) ::dlclose(loaded);
  const auto table = curl::library();
  ASSERT_TRUE(table) << table.error();
  EXPECT_NE((*table)->easy_setopt, nullptr);
}

TEST(CurlLibrary, ALibraryThatCannotServeIsNamedWithTheFix) {
  struct Row {
    const char* name;
    std::string soname;
    std::string expected;
  };
  const Row rows[] = {
      {"missing", "libcurl-not-installed.so.4",
       "libcurl-not-installed.so.4 could not be loaded: libcurl-not-installed.so.4: cannot open shared object file"},
      // A library that loads but is not curl: every function it lacks is named.
      {"not curl", "libz.so.1", "libz.so.1 lacks curl_global_init, curl_free,"},
  };
  for (const auto& r : rows) {
    const auto got = curl::open_library(r.soname);
    ASSERT_FALSE(got) << r.name;
    EXPECT_NE(got.error().find(r.expected), std::string::npos) << r.name << ": " << got.error();
  }
  EXPECT_NE(curl::open_library("libcurl-not-installed.so.4").error().find("(install libcurl4)"), std::string::npos);
}

}  // namespace
}  // namespace vorbellix::net
