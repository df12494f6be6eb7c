#pragma once
// The update commands around the signed-update facility: the status for the settings page
// (`update_status`) and the install (`install_update`), which refuses during a dictation, reports
// the download as "update://progress" and starts the new version in place of this process.
//
// A release may name the oldest macOS it runs on ("min_macos"); this build runs on Linux, where no
// macOS version can be read, so such a minimum never blocks a release here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "net/http.hpp"
#include "update/release.hpp"
#include "update/startup.hpp"

namespace vorbellix::update {

inline constexpr std::string_view kProgressEvent = "update://progress";
inline constexpr std::string_view kDictationRunningText = "finish the dictation first \u2014 an update replaces the app";
inline constexpr std::string_view kNewestText = "this is already the newest version";

// MAJOR or MAJOR.MINOR (further parts ignored), each an unsigned 32-bit number, a leading "+"
// allowed; none for anything else.
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_system_version(std::string_view text);
// The release's "min_macos" text when the running system (none: unreadable) is older than it.
std::optional<std::string> macos_version(const core::json::Json& release_raw, const std::optional<std::string>& system_version);
// Logs "update {step} failed: {error}" and gives the error's text.
std::string update_error_text(std::string_view step, std::string_view error);

struct UpdateServices {
  std::string current_version;
  std::function<std::expected<UpdaterConfig, std::string>()> config;
  std::function<bool()> pipeline_idle;
  std::function<void(const core::json::OrderedJson&)> emit;
  std::function<std::expected<std::filesystem::path, std::string>()> executable;
  // Replaces the process; returns only on failure, with its text.
  std::function<std::string(const std::filesystem::path&)> restart = restart_process;
  std::shared_ptr<const net::HttpClient> http;
  // The running macOS version; none on this system.
  std::optional<std::string> system_version;
};

UpdateStatus check_status_with(const UpdateServices& services);
// Step 1 of the status alone: the running version, nothing asked of the feed.
UpdateStatus idle_status(const UpdateServices& services);
// The error text; on success the process has been replaced and this does not return (unless the
// restart hook returns, which then answers its text).
std::string install_update(const UpdateServices& services);

// The services of the running application (its configuration and version, the program's own path).
UpdateServices update_services(platform::Shell& app);

}  // namespace vorbellix::update
