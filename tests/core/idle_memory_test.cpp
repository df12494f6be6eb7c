#include "core/idle_memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vorbellix::core::idle_memory {
namespace {

// Whether the kernel maps the start of this program's file (where the relocation table lies) as one huge
// page: then the next read of anything in those 2 MiB maps the whole of it back, the table included.
bool program_start_is_huge_page_mapped() {
  std::ifstream smaps("/proc/self/smaps");
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  bool in_start = false;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    if (line.find('-') < line.find(' ') && (fields >> range >> perms >> offset >> device >> inode)) {
      fields >> path;
      in_start = path == exe && offset == "00000000";
      continue;
    }
    if (in_start && line.rfind("FilePmdMapped:", 0) == 0) return std::stol(line.substr(14)) > 0;
  }
  return false;
}

// The table's pages are out of memory, unless the kernel maps the program's start as one huge page,
// which any read of its 2 MiB (a lazily bound call reads the jump relocations beside the table) maps back
// whole.
void expect_table_given_back() {
  const long kib = relocation_table_resident_kib();
  if (kib != 0 && program_start_is_huge_page_mapped()) {
    std::printf("the kernel maps this program's first 2 MiB as one huge page: the table came back with it (%ld KiB)\n", kib);
    return;
  }
  EXPECT_EQ(kib, 0);
}

TEST(IdleMemory, ReleaseRunsTheRegisteredReleasesAndGivesBackTheRelocationTable) {
  // The test program's own relocation table was read when it was loaded, like the application's.
  const long before = relocation_table_resident_kib();
  EXPECT_GT(before, 0) << "the test program has no relocation table of whole pages to give back";
  static std::atomic<int> ran{0};  // the registry keeps the release for the whole program
  on_release([&] { ++ran; });
  // From another thread too: releases may be registered and run anywhere.
  std::thread([] { release(); }).join();
  EXPECT_EQ(ran.load(), 1);
  expect_table_given_back();
  release();
  EXPECT_EQ(ran.load(), 2);
  // The program runs on as before: everything the loader wrote is in other pages.
  expect_table_given_back();
}

}  // namespace
}  // namespace vorbellix::core::idle_memory
