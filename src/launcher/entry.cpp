#include "launcher/entry.hpp"

#include <fcntl.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>

#include "launcher/usage.hpp"
#include "core/json.hpp"
#include "models/registry.hpp"
#include "settings/store.hpp"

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

namespace {

// Reads a small /proc file below dir, relative to the open /proc folder; empty when it is gone.
std::string read_small(int proc_fd, const std::string& rel) {
  std::string text;
  const int fd = ::openat(proc_fd, rel.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return text;
  char buf[2048];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 64 * 1024) break;
  }
  ::close(fd);
  return text;
}

// The effective user id on the "Uid:" line of a /proc/<pid>/status text (real, effective, saved, fs).
std::optional<std::uint32_t> effective_uid(std::string_view status) {
  for (std::size_t at = 0; at < status.size();) {
    const std::size_t eol = std::min(status.find('\n', at), status.size());
    std::string_view line = status.substr(at, eol - at);
    at = eol + 1;
    if (!line.starts_with("Uid:")) continue;
    line.remove_prefix(4);
    std::uint32_t ids[2] = {};
    for (auto& id : ids) {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
      if (ec != std::errc()) return std::nullopt;
      line.remove_prefix(static_cast<std::size_t>(p - line.data()));
    }
    return ids[1];
  }
  return std::nullopt;
}

}  // namespace

bool process_listed(const std::filesystem::path& proc_root, std::string_view name, std::uint32_t euid,
                    std::uint32_t self) {
  const int proc_fd = ::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return false;
  DIR* dir = ::fdopendir(proc_fd);
  if (!dir) {
    ::close(proc_fd);
    return false;
  }
  bool found = false;
  while (!found) {
    const dirent* e = ::readdir(dir);
    if (!e) break;
    const std::string_view entry(e->d_name);
    std::uint32_t pid = 0;
    auto [p, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
    if (ec != std::errc() || p != entry.data() + entry.size() || pid == self) continue;
    // A process's folder belongs to its effective user, or to root while it is not dumpable: any
    // other owner rules it out without reading its files.
    struct stat st {};
    if (::fstatat(proc_fd, e->d_name, &st, 0) == 0 && st.st_uid != euid && st.st_uid != 0) continue;
    // The kernel's name of the process ends in one line feed.
    const std::string comm = read_small(proc_fd, std::string(entry) + "/comm");
    if (comm.size() != name.size() + 1 || !comm.starts_with(name) || comm.back() != '\n') continue;
    found = effective_uid(read_small(proc_fd, std::string(entry) + "/status")) == euid;
  }
  ::closedir(dir);
  return found;
}

bool app_is_running() {
  // Only this user's processes: another user's instance is not the one this user's app would meet.
  return process_listed("/proc", "vorbellix", ::geteuid(), static_cast<std::uint32_t>(::getpid()));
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

bool is_app_link(std::string_view word) {
  constexpr std::string_view scheme = "vorbellix:";
  if (word.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(word[i])) != scheme[i]) return false;
  return true;
}

Route route(const std::vector<std::string>& args) {
  if (args.empty()) return Route::Desktop;
  const std::string& word = args[0];
  if (word == "--toggle" || word == "--start" || word == "--stop" || word == "--cancel") return Route::Desktop;
  if (is_app_link(word)) return Route::Desktop;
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
