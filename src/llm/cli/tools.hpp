#pragma once
// Finding the command-line agents and preparing their runs: the install folders and the login
// shell's search path, the small clean environment every agent child gets, private work folders
// and their output files, and short helper runs with a hard limit.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "llm/cli/child.hpp"

namespace vorbellix::llm::cli {

inline constexpr std::string_view kRunTarget = "vorbellix_lib::llm::cli::run";
inline constexpr std::string_view kSystemPath = "/usr/bin:/bin:/usr/sbin:/sbin";
inline constexpr std::string_view kPathMarker = "__VORBELLIX_PATH__";

// The install folders searched before the login shell's path: four under `home` (when given),
// then "/opt/homebrew/bin" and "/usr/local/bin".
std::vector<std::filesystem::path> tool_folders(std::optional<std::string_view> home);
// The first folder, then the first shell path entry, holding a regular file (links followed)
// named `program`.
std::optional<std::filesystem::path> find_tool_in(std::string_view program, std::span<const std::filesystem::path> folders,
                                                  std::span<const std::string> shell_path);
// find_tool_in over HOME's folders and the login shell's path.
std::optional<std::filesystem::path> find_tool(std::string_view program);

// The login shell: "/bin/zsh" when present, else the absolute SHELL of the environment.
std::optional<std::filesystem::path> login_shell_program();
// The command that makes the shell print its PATH between two markers.
std::string login_shell_command();
// The PATH printed between the first two markers, split at ":"; empty and relative entries are
// dropped (a relative entry would find programs in whatever folder a run starts in).
std::vector<std::string> read_shell_path(std::string_view output);
// Runs the shell as an interactive login shell and reads its PATH; empty when it fails or
// outlives `limit`.
std::vector<std::string> probe_login_shell(const std::filesystem::path& shell, std::chrono::seconds limit);
// probe_login_shell of the login shell with a 5 s limit, once per process.
const std::vector<std::string>& login_shell_path();

// HOME, USER, LOGNAME, TMPDIR and SHELL, those set (and UTF-8), in that order.
Env base_environment();
// The base environment, then PATH = the program's folder, the shell path and the system folders,
// then LANG and NO_COLOR.
Env child_environment_with(const std::filesystem::path& program, std::span<const std::string> shell_path);
Env child_environment(const std::filesystem::path& program);

// A new private folder (mode 0700) under the temporary folder.
[[nodiscard]] core::Result<std::filesystem::path> make_work_folder();
// Removes a work folder and everything in it; errors are ignored.
void remove_work_folder(const std::filesystem::path& folder);
// Creates a file that must not exist yet, readable by the user alone; the open descriptor.
[[nodiscard]] core::Result<int> create_private_file(const std::filesystem::path& path);
// Writes `text` to a new private file.
[[nodiscard]] core::Status write_private_file(const std::filesystem::path& path, std::string_view text);

struct OutputFiles {
  std::filesystem::path out;
  std::filesystem::path err;
  int out_fd = -1;
  int err_fd = -1;
  OutputFiles() = default;
  OutputFiles(OutputFiles&& o) noexcept;
  OutputFiles& operator=(OutputFiles&&) = delete;
  ~OutputFiles();
};
// "stdout.txt" and "stderr.txt" in the work folder, created private.
[[nodiscard]] core::Result<OutputFiles> open_output_files(const std::filesystem::path& folder);

struct Outcome {
  std::string out;
  std::string err;
  bool success = false;
};
// A file's text as UTF-8 (invalid sequences replaced); empty when it cannot be read.
std::string read_lossy(const std::filesystem::path& path);
// Runs the program in a work folder of its own with standard input from the null device; nothing
// when it cannot be run or outlives `limit` (then it is killed with its group).
std::optional<Outcome> run_bounded(const std::filesystem::path& program, std::span<const std::string> args,
                                   std::chrono::seconds limit, const Env& env);

}  // namespace vorbellix::llm::cli
