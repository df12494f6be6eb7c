#pragma once
// The application configuration compiled into the program, and the context the shell is built
// with. Nothing of it is read from disk and nothing of it changes while the program runs; any
// thread may read a built context without a lock.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/provider.hpp"
#include "assets/capabilities.hpp"
#include "core/url.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace vorbellix::assets {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // after "-", without it
  std::string build;  // after "+", without it
  bool operator==(const SemVer&) const = default;
};

[[nodiscard]] core::Result<SemVer> parse_semver(std::string_view text);

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

enum class TitleBarStyle {
  Visible,      // the ordinary title bar
  Transparent,  // a transparent title bar above the page
  Overlay,      // the page reaches the top edge; the window buttons are drawn over it
};

enum class Theme { System, Light, Dark };

// One window the shell creates at start-up. Sizes are in logical pixels.
struct WindowSpec {
  std::string label;
  std::string page;  // path in the packed front end
  std::string title;
  LogicalSize size;
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  std::optional<LogicalPosition> position;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  std::optional<LogicalPosition> traffic_light_position;  // window buttons, from the top left corner
  bool transparent = false;
  bool shadow = true;
  bool visible = true;
  bool focus = true;  // takes the keyboard focus when created
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool create = true;  // made by the shell at start-up

  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focusable = true;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool accept_first_mouse = false;
  std::optional<std::string> parent;
  std::optional<std::string> tabbing_identifier;
  Theme theme = Theme::System;

  // The web view inside the window.
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool incognito = false;
  std::optional<std::string> proxy_url;
  std::optional<std::string> data_directory;
  std::optional<std::string> user_agent;
};

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
};

enum class IpcPattern { Plain };

struct SecurityConfig {
  std::vector<CspDirective> csp;  // in this order
  bool dev_csp = false;           // no separate policy for development runs
  bool allow_csp_extension = true;  // the shell adds the script hashes to it
  bool asset_protocol = false;      // the file-asset scheme is off, with no file system scope
  bool freeze_prototype = false;
  IpcPattern pattern = IpcPattern::Plain;

  // "name src src; name src; …"
  std::string csp_text() const;
};

struct MacOsConfig {
  bool private_api = true;
  bool global_shell_object = false;  // the shell's script interface is not a global in pages
};

struct BuildConfig {
  core::url::Url dev_url;
  std::string frontend_dist;
};

struct AppConfiguration {
  Identity identity;
  std::vector<WindowSpec> windows;  // in creation order
  SecurityConfig security;
  MacOsConfig macos;
  BuildConfig build;
  // Plugin name -> the value the shell hands that plugin when it starts.
  core::json::Json plugins;

  const WindowSpec* window(std::string_view label) const;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::vector<std::string> authors;
  std::string description;
  std::string short_name;
};

// 32 × 32 pixels, RGBA, 8 bits per channel, rows top to bottom.
struct Icon {
  static constexpr std::uint32_t kSide = 32;
  std::uint32_t width = kSide;
  std::uint32_t height = kSide;
  std::array<std::uint8_t, kSide * kSide * 4> rgba{};
};

struct AppContext {
  AppConfiguration config;
  PackageInfo package;
  Icon default_window_icon;
  std::optional<Icon> app_icon;   // none
  std::optional<Icon> tray_icon;  // none: the menu-bar item is built in code
  IpcPattern pattern = IpcPattern::Plain;
  std::shared_ptr<const AssetProvider> assets;
  capabilities::AccessTable access;
  std::vector<std::string> plugin_init_scripts;  // none
};

// Names and version of the product.
Identity identity();
// The window table, exactly as the shell creates the windows.
std::vector<WindowSpec> window_specs();
[[nodiscard]] core::Result<AppConfiguration> app_configuration();
Icon default_window_icon();

// Assembles the whole context from constants. Fails only when one of its two parsed texts (the
// version, the development server address) does not parse, which is a defective build.
[[nodiscard]] core::Result<AppContext> generate_context(std::shared_ptr<const AssetProvider> assets);

}  // namespace vorbellix::assets
