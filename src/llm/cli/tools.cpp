/*
 * Locates an agent's program and runs short helper commands for it. find_tool looks in the usual
 * install folders first, then in the PATH that the user's login shell prints, which is probed once
 * and kept. That probe itself goes through run_bounded: a fresh work folder, two private output
 * files, a child with a deadline, then the output read back and the folder removed. Children get
 * an environment built from a short list of variables rather than a copy of this process's own.
 */
#include "llm/cli/tools.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "text/utf8.hpp"
#include "core/try.hpp"

namespace vorbellix::llm::cli {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::atomic<std::uint64_t> g_folders{0};

}  // namespace

std::vector<fs::path> tool_folders(std::optional<std::string_view> home) {
  std::vector<fs::path> out;
  if (home) {
    const fs::path h(*home);
    for (const char* rel : {".local/bin", ".codex/packages/standalone/current/bin", ".npm-global/bin", ".bun/bin"}) {
      out.push_back(h / rel);
    }
  }
  out.emplace_back("/opt/homebrew/bin");
  out.emplace_back("/usr/local/bin");
  return out;
}

// Order decides between several installs: a hit in `folders` wins over one in `shell_path`. Only
// the file type is checked, not whether the file can be executed.
std::optional<fs::path> find_tool_in(std::string_view program, std::span<const fs::path> folders,
                                     std::span<const std::string> shell_path) {
  for (const auto& folder : folders) {
    if (auto p = folder / std::string(program); is_regular(p)) return p;
  }
  for (const auto& folder : shell_path) {
    if (auto p = fs::path(folder) / std::string(program); is_regular(p)) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> find_tool(std::string_view program) {
  const auto home = env_utf8("HOME");
  const auto folders = tool_folders(home ? std::optional<std::string_view>(*home) : std::nullopt);
  // Read before the search starts, so the first call in the process may wait for the shell probe
  // even when an install folder holds the program.
  const auto& shell_path = login_shell_path();
  return find_tool_in(program, folders, shell_path);
}

std::optional<fs::path> login_shell_program() {
  if (is_regular("/bin/zsh")) return fs::path("/bin/zsh");
  if (auto shell = env_utf8("SHELL"); shell && shell->starts_with('/') && is_regular(*shell)) return fs::path(*shell);
  return std::nullopt;
}

// The result is printf '<marker>%s<marker>' "$PATH", with <marker> standing for kPathMarker. The
// markers let the reader skip whatever the user's profile prints around the value.
std::string login_shell_command() { return fmt::format("printf '{0}%s{0}' \"$PATH\"", kPathMarker); }

// Between the markers, "/usr/bin::bin:/opt/b" gives /usr/bin and /opt/b. Without a first marker
// the result is empty; without a second one, everything after the first is read.
std::vector<std::string> read_shell_path(std::string_view output) {
  const auto start = output.find(kPathMarker);
  if (start == std::string_view::npos) return {};
  std::string_view rest = output.substr(start + kPathMarker.size());
  if (const auto end = rest.find(kPathMarker); end != std::string_view::npos) rest = rest.substr(0, end);
  std::vector<std::string> out;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (entry.starts_with('/')) out.emplace_back(entry);
    // The last entry has no colon after it; leaving here also keeps npos + 1 from wrapping to 0
    // and looping forever.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::vector<std::string> probe_login_shell(const fs::path& shell, std::chrono::seconds limit) {
  Env env = base_environment();
  env.emplace_back("PATH", std::string(kSystemPath));
  const std::vector<std::string> args = {"-ilc", login_shell_command()};
  const auto outcome = run_bounded(shell, args, limit, env);
  // The exit status is not looked at: a shell that printed the markers but ended with a failure
  // still gives a usable path.
  if (!outcome) return {};
  return read_shell_path(outcome->out);
}

const std::vector<std::string>& login_shell_path() {
  // The static is initialised once even with concurrent callers, who wait for the first. An empty
  // result from a failed probe is kept too, so later PATH changes need a restart to be seen.
  static const std::vector<std::string> path = [] {
    const auto shell = login_shell_program();
    return shell ? probe_login_shell(*shell, std::chrono::seconds(5)) : std::vector<std::string>{};
  }();
  return path;
}

Env base_environment() {
  Env env;
  for (const char* name : {"HOME", "USER", "LOGNAME", "TMPDIR", "SHELL"}) {
    if (auto v = env_utf8(name)) env.emplace_back(name, std::move(*v));
  }
  return env;
}

// For /usr/local/bin/codex and a shell path of /opt/x, PATH is "/usr/local/bin:/opt/x:" followed
// by kSystemPath. The program's own folder leads, so commands installed beside it are found first.
Env child_environment_with(const fs::path& program, std::span<const std::string> shell_path) {
  Env env = base_environment();
  std::string path = program.parent_path().string();
  for (const auto& entry : shell_path) path += ":" + entry;
  path += ":";
  path += kSystemPath;
  env.emplace_back("PATH", std::move(path));
  env.emplace_back("LANG", "en_US.UTF-8");
  env.emplace_back("NO_COLOR", "1");
  return env;
}

Env child_environment(const fs::path& program) { return child_environment_with(program, login_shell_path()); }

core::Result<fs::path> make_work_folder() {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return core::fail(ec.message());
  const std::string name =
      fmt::format("vorbellix-cli-{}-{}-XXXXXX", ::getpid(), g_folders.fetch_add(1, std::memory_order_relaxed));
  // mkdtemp replaces the six X's in place, hence the writable string; the path returned is the
  // changed one.
  std::string templ = (tmp / name).string();
  if (::mkdtemp(templ.data()) == nullptr) return core::fail(std::strerror(errno));
  return fs::path(templ);
}

void remove_work_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

core::Result<int> create_private_file(const fs::path& path) {
  // O_EXCL makes an existing name an error instead of reusing the file, and O_CLOEXEC keeps the
  // descriptor from leaking into programs started later. The caller owns the descriptor and must
  // close it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return core::fail(path.filename().string() + ": " + std::strerror(errno));
  return fd;
}

core::Status write_private_file(const fs::path& path, std::string_view text) {
  auto fd = VX_TRY(create_private_file(path));
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take just part of the text, so the loop goes on from `done`; an interrupted call
    // is simply repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before close, which may overwrite errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      return core::fail(path.filename().string() + ": " + why);
    }
    done += static_cast<std::size_t>(n);
  }
  // Checked because some file systems report a failed write only on close. After an error the file
  // may remain, so the caller removes the folder.
  if (::close(fd) != 0) return core::fail(path.filename().string() + ": " + std::strerror(errno));
  return {};
}

// The source's descriptors become -1, so its destructor does not close the ones that now belong to
// this object.
OutputFiles::OutputFiles(OutputFiles&& o) noexcept
    : out(std::move(o.out)), err(std::move(o.err)), out_fd(std::exchange(o.out_fd, -1)), err_fd(std::exchange(o.err_fd, -1)) {}

OutputFiles::~OutputFiles() {
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
}

core::Result<OutputFiles> open_output_files(const fs::path& folder) {
  OutputFiles files;
  files.out = folder / "stdout.txt";
  files.err = folder / "stderr.txt";
  auto out = VX_TRY(create_private_file(files.out));
  // Stored before the second file is created: if that fails, the early return destroys `files`,
  // which closes this descriptor.
  files.out_fd = out;
  auto err = VX_TRY(create_private_file(files.err));
  files.err_fd = err;
  return files;
}

std::string read_lossy(const fs::path& path) {
  auto text = core::fs::read_file(path);
  return text ? text::lossy_utf8(*text) : std::string();
}

std::optional<Outcome> run_bounded(const fs::path& program, std::span<const std::string> args, std::chrono::seconds limit,
                                   const Env& env) {
  auto folder = make_work_folder();
  if (!folder) return std::nullopt;
  std::optional<Outcome> result;
  // Each early return leaves `result` empty and still reaches the clean-up below, by which time
  // the child object and descriptors are gone.
  [&] {
    auto files = open_output_files(*folder);
    if (!files) return;
    SpawnSpec spec{program, std::vector<std::string>(args.begin(), args.end()), *folder, env, files->out_fd, files->err_fd,
                   false};
    auto child = Child::spawn(spec);
    if (!child) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto exited = child->wait(deadline);
    if (!exited) {
      child->kill_group();
      return;
    }
    if (!*exited) {
      child->kill_group();
      core::log::warn(kRunTarget, "{} did not answer in time", program.string());
      return;
    }
    // A child that exits in time gives an outcome even when it failed; `success` tells the two
    // apart. The files are read by path before the folder is removed.
    result = Outcome{read_lossy(files->out), read_lossy(files->err), **exited};
  }();
  remove_work_folder(*folder);
  return result;
}

}  // namespace vorbellix::llm::cli
