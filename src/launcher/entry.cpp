#include "launcher/entry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <ostream>

#include "launcher/usage.hpp"
#include "core/json.hpp"
#include "models/registry.hpp"
#include "settings/store.hpp"

extern char** environ;

namespace vorbellix::launcher::entry {

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      int opened = ::open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != fd) {
        dup2(opened, fd);
        ::close(opened);
      }
    }
  }
  signal(SIGPIPE, SIG_IGN);
}

bool other_pid_listed(std::string_view text, unsigned self) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    std::string_view word = text.substr(i, j - i);
    i = j;
    if (word.empty()) continue;
    if (word.front() == '+') word.remove_prefix(1);
    std::uint32_t pid = 0;
    auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), pid);
    if (ec != std::errc() || p != word.data() + word.size() || word.empty()) continue;
    if (pid != self) return true;
  }
  return false;
}

bool app_is_running() {
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Only this user's processes: another user's instance is not the one this user's app would meet.
  const std::string uid = std::to_string(::geteuid());
  const char* argv[] = {"/usr/bin/pgrep", "-u", uid.c_str(), "-x", "vorbellix", nullptr};
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    return false;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return other_pid_listed(text, static_cast<unsigned>(getpid()));
}

int status(const std::vector<std::string>& args, std::ostream& out) {
  bool json = false;
  for (const auto& a : args) json = json || a == "--json";
  const auto settings = settings::store::load_settings();
  const bool downloaded = models::registry::local_speech_model(settings.stt.active_model) != nullptr;
  const bool running = app_is_running();
  if (json) {
    core::json::Json doc = {
        {"polish",
         {{"enabled", settings.polish.enabled}, {"model", settings.polish.model}, {"provider", settings.polish.provider}}},
        {"running", running},
        {"stt", {{"downloaded", downloaded}, {"model", settings.stt.active_model}, {"provider", settings.stt.active_provider}}},
    };
    out << core::json::compact(doc) << '\n';
  } else {
    out << "running   " << (running ? "yes" : "no") << '\n';
    out << "speech    " << settings.stt.active_provider << " / " << settings.stt.active_model
        << (downloaded ? "" : "  (not downloaded)") << '\n';
    out << "cleanup   "
        << (settings.polish.enabled ? settings.polish.provider + " / " + settings.polish.model : std::string("off"))
        << '\n';
  }
  out.flush();
  return 0;
}

Route route(const std::vector<std::string>& args) {
  if (args.empty()) return Route::Desktop;
  const std::string& word = args[0];
  if (word == "--toggle" || word == "--start" || word == "--stop" || word == "--cancel") return Route::Desktop;
  if (word == "transcribe" || word == "mcp") return Route::Engines;
  if (word == "-h" || word == "help" || word == "--help" || word == "status") return Route::Quick;
  if (word.size() >= 5 && word.starts_with("-psn_")) return Route::Desktop;
  return Route::Quick;
}

std::optional<Dispatch> dispatch_quick(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const Route r = route(args);
  if (r == Route::Desktop) return Dispatch{true, 0};
  if (r == Route::Engines) return std::nullopt;
  const std::string& word = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "status") return Dispatch{false, status(rest, out)};
  if (word == "-h" || word == "help" || word == "--help") {
    out << launcher::kUsage << '\n';
    out.flush();
    return Dispatch{false, 0};
  }
  err << "vorbellix: no such command: " << word << "\n\n" << launcher::kUsage << '\n';
  err.flush();
  return Dispatch{false, 2};
}

}  // namespace vorbellix::launcher::entry
