/*
 * Exercises readiness as a reading of the last recorded status: an unrecorded tool counts as
 * ready, a later record replaces the earlier one, and an id such as "openai" is not ready even
 * with an empty cache.
 */
#include "llm/cli/status.hpp"

#include <gtest/gtest.h>

namespace vorbellix::llm::cli {
namespace {

TEST(ToolReady, FromTheStatusCache) {
  StatusCache cache;
  EXPECT_TRUE(tool_ready(cache, "cli.codex")) << "nothing recorded yet";
  EXPECT_FALSE(tool_ready(cache, "openai"));
  cache.record_status(CliTool::Codex, CliStatus{true, false, false, std::nullopt, false});
  EXPECT_FALSE(tool_ready(cache, "cli.codex"));
  cache.record_status(CliTool::Codex, CliStatus{true, true, false, "me@example.test", false});
  EXPECT_TRUE(tool_ready(cache, "cli.codex"));
  EXPECT_EQ(cache.cached_status(CliTool::Codex)->account, "me@example.test");
  EXPECT_FALSE(cache.cached_status(CliTool::Claude));
}

}  // namespace
}  // namespace vorbellix::llm::cli
