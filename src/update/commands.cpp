/*
 * Checks for a newer release and installs it, reporting each outcome as a status or a text for the
 * user. Both paths build an Updater from the configured feed, ask it for a release and hold back
 * one that needs a newer macOS. The installation then downloads, verifies, replaces the program
 * and restarts, in that order, and stops at the first failure. UpdateServices supplies what
 * surrounds this, and several of its functions may be left empty.
 */
#include "update/commands.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/try.hpp"
#include "platform/plugins/updater.hpp"
#include "text/white_space.hpp"

namespace vorbellix::update {

namespace {

constexpr std::string_view kUpdateTarget = "vorbellix_lib::update";

std::optional<std::uint32_t> read_u32_part(std::string_view part) {
  // std::from_chars does not accept a leading plus, so one is removed here; "+" alone then fails
  // as empty.
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint32_t n = 0;
  const auto* end = part.data() + part.size();
  auto [p, ec] = std::from_chars(part.data(), end, n);
  // The whole part has to be digits: "15beta" stops early and is refused, as is 4294967296, which
  // does not fit 32 bits.
  if (ec != std::errc() || p != end) return std::nullopt;
  return n;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> read_system_version(std::string_view text) {
  text = text::trim(text);
  const auto dot = text.find('.');
  // Without a dot, substr takes the whole text, so "15" reads as 15.0. "14.6.1" gives 14 and 6
  // with the third part unread, while "14." fails on its empty minor part.
  const auto major = read_u32_part(text.substr(0, dot));
  if (!major) return std::nullopt;
  if (dot == std::string_view::npos) return std::pair{*major, 0u};
  std::string_view rest = text.substr(dot + 1);
  const auto minor = read_u32_part(rest.substr(0, rest.find('.')));
  if (!minor) return std::nullopt;
  return std::pair{*major, *minor};
}

// Gives the required version only when the system is known to be older. A missing or unreadable
// version on either side gives nothing, and the release is then not held back.
std::optional<std::string> macos_version(const core::json::Json& raw, const std::optional<std::string>& system) {
  if (!raw.is_object()) return std::nullopt;
  const auto min = raw.find("min_macos");
  if (min == raw.end() || !min->is_string()) return std::nullopt;
  const std::string wanted = min->get<std::string>();
  if (!system) return std::nullopt;
  const auto need = read_system_version(wanted);
  const auto have = read_system_version(*system);
  if (!need || !have) return std::nullopt;
  // Compares numbers, not text, so 10.9 counts as older than 10.15. On 14.6 a need of "15.0" is
  // returned as written; on 15.1 it is met.
  if (have->first < need->first || (have->first == need->first && have->second < need->second)) return wanted;
  return std::nullopt;
}

std::string update_error_text(std::string_view step, std::string_view error) {
  core::log::warn(kUpdateTarget, "update {} failed: {}", step, error);
  return std::string(error);
}

UpdateStatus idle_status(const UpdateServices& svc) {
  UpdateStatus s;
  s.current = svc.current_version;
  return s;
}

// Each early return keeps the current version in the status and adds at most one reason. An empty
// error with nothing available means that no newer release was offered.
UpdateStatus check_status_with(const UpdateServices& svc) {
  UpdateStatus s = idle_status(svc);
  auto config = svc.config ? svc.config() : std::unexpected(std::string("the updater is not set up"));
  if (!config) {
    s.error = config.error();
    return s;
  }
  auto updater = Updater::build(*std::move(config), svc.current_version, svc.http);
  if (!updater) {
    s.error = updater.error();
    return s;
  }
  auto offered = updater->check();
  if (!offered) {
    s.error = offered.error();
    return s;
  }
  if (!*offered) return s;
  const Release& r = **offered;
  if (auto min = macos_version(r.raw, svc.system_version)) {
    core::log::info(kUpdateTarget, "{} is out but needs macOS {}; not offered", r.version, *min);
    s.needs_macos = *min;
    return s;
  }
  s.available = r.version;
  s.notes = r.notes;
  return s;
}

std::string install_update(const UpdateServices& svc) {
  // A missing `pipeline_idle` counts as busy, so the installation is refused until the caller has
  // supplied one.
  if (!svc.pipeline_idle || !svc.pipeline_idle()) return std::string(kDictationRunningText);
  auto config = svc.config ? svc.config() : std::unexpected(std::string("the updater is not set up"));
  if (!config) return config.error();
  auto updater = Updater::build(*std::move(config), svc.current_version, svc.http);
  if (!updater) return updater.error();
  auto offered = updater->check();
  if (!offered) return update_error_text("check", offered.error());
  if (!*offered) return std::string(kNewestText);
  // Refers into `offered`, which therefore has to stay alive and unchanged until the end of the
  // function.
  const Release& r = **offered;
  if (auto min = macos_version(r.raw, svc.system_version)) return fmt::format("{} needs macOS {} or later", r.version, *min);
  const std::string step = fmt::format("install of {}", r.version);
  if (!svc.executable) return update_error_text(step, "the program's own path cannot be read");
  auto exe = svc.executable();
  if (!exe) return update_error_text(step, exe.error());
  std::uint64_t downloaded = 0;
  auto file = updater->download(r, exe->parent_path(), [&](const Progress& p) {
    // Progress brings the size of one chunk, while the event carries the sum: chunks of 1000 and
    // 500 are reported as 1000 and 1500. The total is null when the size is not known.
    downloaded += p.chunk;
    core::json::OrderedJson payload = core::json::OrderedJson::object();
    payload["downloaded"] = downloaded;
    payload["total"] = p.total ? core::json::OrderedJson(*p.total) : core::json::OrderedJson(nullptr);
    if (svc.emit) svc.emit(payload);
  });
  if (!file) return update_error_text(step, file.error());
  core::log::info(kUpdateTarget, "update downloaded; verifying and installing");
  // Has to come before the install step, so that a file failing verification does not replace the
  // running program.
  if (auto checked = updater->verify(r, *file); !checked) return update_error_text(step, checked.error());
  if (auto put = updater->install(*file, *exe); !put) return update_error_text(step, put.error());
  core::log::info(kUpdateTarget, "updated to {}", r.version);
  // The new program is already in place here, so a missing `restart` changes only the closing
  // text.
  return svc.restart ? svc.restart(*exe) : std::string("the new version is in place; start the program again to use it");
}

UpdateServices update_services(platform::Shell& app) {
  UpdateServices svc;
  svc.current_version = app.config().version;
  // The functions below keep this bare pointer, so the shell must outlive the returned services.
  platform::Shell* shell = &app;
  svc.config = [shell]() -> std::expected<UpdaterConfig, std::string> {
    // Looked up at each call, so the plugin may be registered after these services are made.
    // Without it, the error text reaches the user as the result.
    auto* plugin = shell->plugin<platform::plugins::UpdaterPlugin>();
    if (!plugin) return std::unexpected(std::string("the updater is not set up"));
    return UpdaterConfig{plugin->feed().endpoints, plugin->feed().public_key};
  };
  svc.emit = [shell](const core::json::OrderedJson& payload) { shell->emit(kProgressEvent, payload); };
  svc.executable = []() -> std::expected<std::filesystem::path, std::string> {
    auto exe = VX_TRY_AS(core::paths::executable_path(), core::message_of);
    return exe;
  };
  return svc;
}

}  // namespace vorbellix::update
