/*
 * Turns a provider id into an agent and then signs it in, signs it out or gives its set-up page;
 * errors come back as text for the user. Claude and Codex sign-ins go through SignIns::start,
 * which marks the agent as running, hands run_sign_in to a blocking worker, clears the mark and
 * then calls the caller's hook. Gemini instead gets a script in a folder of its own, which the
 * terminal opener launches and nobody here waits for. The marks sit behind a mutex in a block
 * shared with the workers.
 */
#include "llm/cli/sign_in.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/try.hpp"
#include "llm/cli/agent.hpp"
#include "llm/cli/child.hpp"
#include "llm/cli/tools.hpp"

namespace vorbellix::llm::cli {

namespace fs = std::filesystem;

namespace {

// The text single-quoted for a POSIX shell: every ' becomes '\''.
std::string shell_quoted(std::string_view text) {
  // For example, it's becomes 'it'\''s': the quote closes, an escaped quote follows, and a new
  // quote opens. Inside single quotes the shell expands nothing, so other characters pass
  // unchanged.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string not_installed(CliTool tool) { return fmt::format("{} is not installed", tool_name(tool)); }

// The enum value is the index into the three running marks, so a new agent needs a larger array
// too.
std::size_t slot(CliTool tool) { return static_cast<std::size_t>(tool); }

}  // namespace

std::expected<CliTool, std::string> subscription_tool(std::string_view id) {
  if (auto tool = tool_for(id)) return *tool;
  return std::unexpected(fmt::format("{} is not a subscription", id));
}

bool SignIns::start(CliTool tool, const fs::path& program, std::vector<std::string> args, std::chrono::seconds limit,
                    AfterSignIn after) {
  {
    // Test and set happen under one lock, so two simultaneous calls for an agent cannot both start
    // it. The lock is dropped before the task is queued, because the sign-in may take minutes.
    std::lock_guard<std::mutex> l(running_->m);
    if (running_->tools[slot(tool)]) return false;
    running_->tools[slot(tool)] = true;
  }
  (void)core::Runtime::global().spawn_blocking(
      [running = running_, tool, program, args = std::move(args), limit, after = std::move(after)] {
        run_sign_in(tool, program, args, limit);
        {
          std::lock_guard<std::mutex> l(running->m);
          running->tools[slot(tool)] = false;
        }
        // The mark is already cleared and the lock released here, so the hook can call running()
        // or start() for the same agent without deadlock.
        if (after) after(tool);
      });
  return true;
}

bool SignIns::running(CliTool tool) const {
  std::lock_guard<std::mutex> l(running_->m);
  return running_->tools[slot(tool)];
}

void run_sign_in(CliTool tool, const fs::path& program, const std::vector<std::string>& args, std::chrono::seconds limit) {
  auto folder = make_work_folder();
  if (!folder) return;
  // The early returns leave just this lambda, so the folder is still removed below, after the
  // output descriptors have been closed.
  [&] {
    auto files = open_output_files(*folder);
    if (!files) return;
    auto child = Child::spawn({program, args, *folder, child_environment(program), files->out_fd, files->err_fd, false});
    if (!child) {
      core::log::warn(kAuthTarget, "could not start the {} sign-in: {}", provider_id(tool), child.error().text);
      return;
    }
    // The result has three cases: an error from waiting, an empty value when the limit passed, and
    // a value when the child exited. Only the empty one is logged as unfinished.
    auto exited = child->wait(std::chrono::steady_clock::now() + limit);
    if (exited && !*exited) core::log::info(kAuthTarget, "{} sign-in was not finished in the browser", provider_id(tool));
    // This runs after a normal exit as well, so helpers left in the child's group do not outlast
    // the sign-in.
    child->kill_group();
  }();
  remove_work_folder(*folder);
}

// With /bin/zsh the first line is "#!/bin/zsh -il": an interactive login shell, so the agent
// starts with the user's own profile loaded. The path is quoted because it may hold spaces.
std::string gemini_sign_in_script(const fs::path& program, const fs::path& shell) {
  return fmt::format("#!{} -il\necho 'Choose \"Sign in with Google\", then close this window.'\n{}\n", shell.string(),
                     shell_quoted(program.string()));
}

core::Result<fs::path> write_gemini_sign_in_script(const fs::path& program) {
  auto folder = VX_TRY(make_work_folder());
  const fs::path script = folder / std::string(kSignInScript);
  const fs::path shell = login_shell_program().value_or("/bin/sh");
  if (auto written = write_private_file(script, gemini_sign_in_script(program, shell)); !written) {
    remove_work_folder(folder);
    return std::unexpected(written.error());
  }
  if (::chmod(script.c_str(), 0700) != 0) {
    remove_work_folder(folder);
    return core::fail(std::string("could not make the sign-in script runnable: ") + std::strerror(errno));
  }
  // The folder is kept on success, since the terminal opens the script after this function has
  // returned; the failure paths above remove it.
  return script;
}

TerminalOpener default_terminal_opener() {
  return [](const fs::path& script) -> core::Status {
    // The terminal stays open for the user; the shell that starts it returns at once.
    const std::vector<std::string> args = {
        "-c", "command -v x-terminal-emulator >/dev/null || exit 127\nx-terminal-emulator -e \"$1\" >/dev/null 2>&1 &",
        "sh", script.string()};
    Env env = base_environment();
    env.emplace_back("PATH", std::string(kSystemPath));
    // The base environment leaves these out, but a graphical terminal needs them to reach the
    // user's display and session bus.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
      if (const char* v = std::getenv(name)) env.emplace_back(name, v);
    }
    const auto outcome = run_bounded("/bin/sh", args, std::chrono::seconds(10), env);
    if (!outcome) return core::fail("could not open a terminal");
    if (!outcome->success) return core::fail("no terminal program (x-terminal-emulator) is installed");
    return {};
  };
}

std::optional<std::string> sign_in(std::string_view id, const TerminalOpener& open_terminal, SignIns& sign_ins,
                                   AfterSignIn after) {
  const auto tool = subscription_tool(id);
  if (!tool) return tool.error();
  const auto program = find_tool(cli::program(*tool));
  if (!program) return not_installed(*tool);
  switch (*tool) {
    case CliTool::Claude:
      // The result of start is dropped: a sign-in already running counts as started, and then this
      // call's `after` is discarded while the earlier one still runs.
      sign_ins.start(*tool, *program, {"auth", "login", "--claudeai"}, kSignInLimit, std::move(after));
      return std::nullopt;
    case CliTool::Codex: sign_ins.start(*tool, *program, {"login"}, kSignInLimit, std::move(after)); return std::nullopt;
    case CliTool::Gemini: break;
  }
  auto script = write_gemini_sign_in_script(*program);
  if (!script) return script.error().text;
  if (auto opened = open_terminal(*script); !opened) return opened.error().text;
  return std::nullopt;
}

std::expected<std::string, std::string> setup_page(std::string_view id) {
  const auto tool = VX_TRY(subscription_tool(id));
  return std::string(setup_url(tool));
}

std::optional<std::string> sign_out(std::string_view id) {
  const auto tool = subscription_tool(id);
  if (!tool) return tool.error();
  const auto program = find_tool(cli::program(*tool));
  if (!program) return not_installed(*tool);
  std::vector<std::string> args;
  switch (*tool) {
    case CliTool::Claude: args = {"auth", "logout"}; break;
    case CliTool::Codex: args = {"logout"}; break;
    // This returns before any child is started; the install check above still comes first, so a
    // missing Gemini CLI is reported as not installed.
    case CliTool::Gemini: return std::string("Sign out of Gemini CLI with /auth inside it");
  }
  (void)run_bounded(*program, args, kSignOutLimit, child_environment(*program));
  return std::nullopt;
}

}  // namespace vorbellix::llm::cli
