#include "core/idle_memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vorbellix::core::idle_memory {
namespace {

TEST(IdleMemory, ReleaseRunsTheRegisteredReleasesAndGivesBackTheRelocationTable) {
  // The test program's own relocation table was read when it was loaded, like the application's.
  const long before = relocation_table_resident_kib();
  EXPECT_GT(before, 0) << "the test program has no relocation table of whole pages to give back";
  static std::atomic<int> ran{0};  // the registry keeps the release for the whole program
  on_release([&] { ++ran; });
  // From another thread too: releases may be registered and run anywhere.
  std::thread([] { release(); }).join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(relocation_table_resident_kib(), 0);
  release();
  EXPECT_EQ(ran.load(), 2);
  // The program runs on as before: everything the loader wrote is in other pages.
  EXPECT_EQ(relocation_table_resident_kib(), 0);
}

}  // namespace
}  // namespace vorbellix::core::idle_memory
