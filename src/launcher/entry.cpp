/*
 * Sorts a command line by its first word and answers the quick words. dispatch_quick asks route
 * first and handles only what route calls Quick; the other routes go back to the caller as a
 * result to act on. Answers printed on `out` pass through finish_output, which settles the exit
 * code. prepare_process has to run before files are opened or output is written.
 */
#include "launcher/entry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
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
#include "assets/context.hpp"
#include "core/json.hpp"
#include "models/registry.hpp"
#include "platform/plugins/single_instance.hpp"
#include "settings/store.hpp"

namespace vorbellix::launcher::entry {

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    // A file opened later would otherwise get the free number 0, 1 or 2, and printed text could
    // end up in it.
    if (fcntl(fd, F_GETFD) == -1) {
      int opened = ::open("/dev/null", O_RDWR);
      // open returns the lowest free number, which is normally `fd` itself as the loop counts
      // upwards; the copy is for the case where it is not.
      if (opened >= 0 && opened != fd) {
        dup2(opened, fd);
        ::close(opened);
      }
    }
  }
  // A write to a closed pipe then returns an error, which leaves the stream failed for
  // finish_output to see.
  signal(SIGPIPE, SIG_IGN);
}

bool instance_lock_held(const std::filesystem::path& lock_file) {
  // A symbolic link as the last part of the path is refused, and a file that cannot be opened for
  // whatever reason counts as not held.
  const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return false;
  // A shared lock is refused exactly while the instance holds its exclusive one. Taken, it goes
  // with the descriptor at once; an instance starting in that moment retries its own.
  int rc;
  do {
    rc = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // Only EWOULDBLOCK means that another holder refused the lock; other errors of flock count as
  // not held.
  const bool held = rc != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

bool app_is_running() {
  const auto& identifier = assets::identity().identifier;
  return instance_lock_held(platform::plugins::single_instance_lock(identifier)) ||
         platform::plugins::command_lock_held(platform::plugins::commands_lock(identifier));
}

int status(const std::vector<std::string>& args, std::ostream& out) {
  bool json = false;
  // The flag may stand anywhere among the arguments, and other words are ignored.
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
  // The result is 0 even if the stream failed; the caller passes it through finish_output, which
  // checks that.
  out.flush();
  return 0;
}

int finish_output(std::ostream& out, std::ostream& err, int code) {
  out.flush();
  // A command's own failure code outranks a failed write: 0 becomes 1 on a full disk, but 2 stays
  // 2.
  if (out || code != 0) return code;
  err << "vorbellix: could not write to standard output\n";
  err.flush();
  return 1;
}

bool is_app_link(std::string_view word) {
  constexpr std::string_view scheme = "vorbellix:";
  if (word.size() < scheme.size()) return false;
  // "VORBELLIX:x" matches too. The cast is needed because tolower is undefined for negative char
  // values, which bytes above 127 can be.
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(word[i])) != scheme[i]) return false;
  return true;
}

Route route(const std::vector<std::string>& args) {
  if (args.empty()) return Route::Desktop;
  const std::string& word = args[0];
  // Only the first word is looked at, so "status --toggle" is still the status command.
  if (word == "--toggle" || word == "--start" || word == "--stop" || word == "--cancel") return Route::Desktop;
  if (is_app_link(word)) return Route::Desktop;
  if (word == "transcribe" || word == "mcp") return Route::Engines;
  if (word == "-h" || word == "help" || word == "--help" || word == "status") return Route::Quick;
  if (word.size() >= 5 && word.starts_with("-psn_")) return Route::Desktop;
  // An unknown word is Quick, so a typing error gets the usage text without starting the
  // application.
  return Route::Quick;
}

std::optional<Dispatch> dispatch_quick(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const Route r = route(args);
  if (r == Route::Desktop) return Dispatch{true, 0};
  if (r == Route::Engines) return std::nullopt;
  // There is a first word here, since route sends an empty list to Desktop.
  const std::string& word = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "status") return Dispatch{false, finish_output(out, err, status(rest, out))};
  if (word == "-h" || word == "help" || word == "--help") {
    out << launcher::kUsage << '\n';
    return Dispatch{false, finish_output(out, err, 0)};
  }
  err << "vorbellix: no such command: " << word << "\n\n" << launcher::kUsage << '\n';
  err.flush();
  // 2 marks an unknown command, apart from the 1 that finish_output gives for lost output.
  return Dispatch{false, 2};
}

}  // namespace vorbellix::launcher::entry
