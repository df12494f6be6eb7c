/*
 * Forwards each ToolHost call to the free function of the same name, adding the program's child
 * environment to runs; the cli:: prefix keeps the members from calling themselves.
 */
#include "llm/cli/host.hpp"

namespace vorbellix::llm::cli {

std::optional<std::filesystem::path> SystemToolHost::find_tool(std::string_view program) const {
  return cli::find_tool(program);
}

std::optional<Outcome> SystemToolHost::run_bounded(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   std::chrono::seconds limit) const {
  return cli::run_bounded(program, args, limit, child_environment(program));
}

}  // namespace vorbellix::llm::cli
