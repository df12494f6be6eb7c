#pragma once
// The commands that connect the pages with the desktop around the program: the applications
// installed and running (`installed_apps`), the command-line link (`cli_status`, `install_cli`,
// `remove_cli`), the product web site (`open_site`) and the running profile's data folder
// (`app_data_dir`, `reveal_app_data_dir`).
//
// Installed applications are the desktop entries directly in the XDG application folders, the
// desktop-file id (the file name without ".desktop") as the id and the entry's Name as the name;
// then the X11 clients the window manager lists. An id seen once is not listed again.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core/json.hpp"
#include "platform/shell.hpp"
#include "platform/url_opener.hpp"

namespace vorbellix::commands::applications {

namespace fs = std::filesystem;

inline constexpr std::string_view kOwnAppId = "com.brindlet.vorbellix";
inline constexpr std::string_view kCliLinkPath = "/usr/local/bin/vorbellix";
#ifndef VX_PRODUCT_SITE
#define VX_PRODUCT_SITE "https://vorbellix.com"
#endif
// The product web site: scheme and host, no trailing "/".
inline constexpr std::string_view kSiteBase = VX_PRODUCT_SITE;

struct InstalledApp {
  std::string bundle_id;
  std::string name;
  bool operator==(const InstalledApp&) const = default;
};

// A top-level client of the window manager: its application id and its display name.
struct RunningClient {
  std::string app_id;
  std::string name;
  bool operator==(const RunningClient&) const = default;
};

struct AppSources {
  std::vector<fs::path> folders;
  std::function<std::vector<RunningClient>()> running;
};

// The user's applications folder under XDG_DATA_HOME, then each of XDG_DATA_DIRS
// ("/usr/local/share:/usr/share" when unset), each followed by "applications".
std::vector<fs::path> xdg_application_folders();

// The Name of the [Desktop Entry] group, trimmed ("" without one); none when the text has no such
// group or the entry is marked Hidden (removed).
std::optional<std::string> desktop_entry_display_name(std::string_view text);

// The scan: entries of each folder in order, then the running clients; sorted by lower-cased name,
// stable.
std::vector<InstalledApp> installed_apps(const AppSources& sources);
core::json::OrderedJson installed_apps_json(const std::vector<InstalledApp>& apps);

struct CliLink {
  fs::path link{std::string(kCliLinkPath)};
  // The running executable's path, or the system's error text.
  std::function<std::expected<fs::path, std::string>()> executable;
};

// {"installed", "path", "stale"}.
core::json::OrderedJson cli_status(const CliLink& cli);
// Makes the link under a temporary name beside it and renames that over the path, so a failed
// creation leaves whatever was there.
[[nodiscard]] std::expected<core::json::OrderedJson, std::string> install_cli(const CliLink& cli);
[[nodiscard]] std::expected<core::json::OrderedJson, std::string> remove_cli(const CliLink& cli);

// "home" gives the base and "/"; "guide", "releases" and "download" the base, "/" and the name.
[[nodiscard]] std::expected<std::string, std::string> site_page_url(std::string_view page);
[[nodiscard]] std::expected<void, std::string> open_site(platform::UrlOpener* opener, std::string_view page);

// The folder's canonical path, handed to the file manager.
using ShowInFileManager = std::function<std::expected<void, std::string>(const fs::path& folder)>;
[[nodiscard]] std::expected<void, std::string> reveal_data_dir(const fs::path& folder, const ShowInFileManager& show);

struct Services {
  AppSources sources;
  CliLink cli;
  platform::UrlOpener* opener = nullptr;
  fs::path data_dir;
  ShowInFileManager show;
};

using ServicesFor = std::function<Services(platform::Shell&)>;
// Binds the seven commands; `installed_apps` runs its scan on a blocking worker.
void register_application_commands(Dispatcher& d, ServicesFor services);

}  // namespace vorbellix::commands::applications
