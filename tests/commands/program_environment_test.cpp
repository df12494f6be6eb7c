// The web process's engine options reach the web process through the application's environment,
// and stay out of the programs the application starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/gtk_shell.hpp"

namespace {

std::vector<std::string> entries_of(const std::vector<char*>& env) {
  std::vector<std::string> out;
  for (char* e : env)
    if (e != nullptr) out.emplace_back(e);
  return out;
}

bool has_entry_named(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& e : env)
    if (e.starts_with(name) && e.size() > name.size() && e[name.size()] == '=') return true;
  return false;
}

TEST(WebEngineOptions, ReachThisProcessButNotTheProgramsItStarts) {
  // An option the user set is theirs: it stays, for the web process and for started programs.
  ASSERT_EQ(::setenv("JSC_numberOfGCMarkers", "3", 1), 0);
  ASSERT_EQ(::setenv("JSC_useJITX", "kept", 1), 0);  // a longer name is not one of ours
  vorbellix::platform::linux_impl::set_web_process_engine_options();
  EXPECT_STREQ(std::getenv("JSC_useJIT"), "false");
  EXPECT_STREQ(std::getenv("JSC_numberOfGCMarkers"), "3");

  const std::vector<char*> env = vorbellix::platform::linux_impl::environment_for_programs();
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.back(), nullptr);
  const std::vector<std::string> entries = entries_of(env);
  EXPECT_FALSE(has_entry_named(entries, "JSC_useJIT"));
  EXPECT_TRUE(has_entry_named(entries, "JSC_numberOfGCMarkers"));
  EXPECT_TRUE(has_entry_named(entries, "JSC_useJITX"));
  EXPECT_TRUE(has_entry_named(entries, "PATH"));
}

}  // namespace
