/*
 * Builds the fixed values the shell starts from: window table, content policy, plugin settings,
 * version and window icon. generate_context drives the work: app_configuration collects identity,
 * windows, policy and plugin values, parse_semver turns the version text into numbers, and the
 * parts go into one AppContext together with the asset provider and a new access table. A text
 * that does not parse ends the assembly with its error, so the caller gets a complete context or
 * none. The functions share no mutable state; each call builds its result anew.
 */
#include "assets/context.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "assets/windows.hpp"
#include "core/try.hpp"

namespace vorbellix::assets {

namespace {

// Parsed on each call of app_configuration; a text that is not a valid address makes that function
// fail, and generate_context with it.
constexpr std::string_view kDevUrl = "http://localhost:1420/";
constexpr std::string_view kUpdateFeed = "https://updates.brindlet.com/releases/latest.json";
// Public half of the release signing key (a minisign key file, base64): update bundles verify
// against it.
constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRDczOTVBQjkwRTVENTdEQQpSV1RhVjEwT3VWbzUxMjN5VTViRzNrQ2x6"
    "U2J2Y3R3d0NmWDhZaEJ2OUM0QkhvVlhjZTRXUGhJZwo=";

// Digits only, with a leading zero allowed just for "0" itself: "0" and "10" pass, "" and "01"
// fail.
bool numeric_identifier(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }) &&
         !(s.size() > 1 && s[0] == '0');
}

// Checks a dot-separated list piece by piece. An empty piece fails, so "a..b" and "a." are
// refused. With numeric_without_zeros an all-digit piece must also pass numeric_identifier:
// "rc.01" is refused as a pre-release, while build metadata may hold "001".
bool dotted_identifiers(std::string_view s, bool numeric_without_zeros) {
  if (s.empty()) return false;
  while (true) {
    const auto dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    if (part.empty()) return false;
    const bool all_alnum = std::ranges::all_of(part, [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
    if (!all_alnum) return false;
    const bool digits = std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
    if (numeric_without_zeros && digits && !numeric_identifier(part)) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

// Cuts the suffixes off from the right, then reads three numbers from what is left:
// "1.4.1-rc.2+b7" gives build "b7", pre "rc.2" and the numbers 1, 4, 1.
core::Result<SemVer> parse_semver(std::string_view text) {
  const auto bad = [&](std::string_view why) { return core::fail(fmt::format("invalid version `{}`: {}", text, why)); };
  std::string_view rest = text;
  SemVer v;
  // The build part must go first because it may itself contain a hyphen: in "1.2.3+a-b", looking
  // for "-" first would take "b" for a pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!dotted_identifiers(v.build, false)) return bad("invalid build metadata");
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (!dotted_identifiers(v.pre, true)) return bad("invalid pre-release");
    rest = rest.substr(0, dash);
  }
  std::array<std::uint64_t*, 3> parts = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto dot = rest.find('.');
    const std::string_view number = rest.substr(0, dot);
    if (!numeric_identifier(number)) return bad("expected three numbers without leading zeros");
    // The text holds only digits by now, so what can still fail is a value beyond 64 bits, such as
    // 18446744073709551616.
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), *parts[i]);
    if (ec != std::errc{} || end != number.data() + number.size()) return bad("number out of range");
    if (i < 2) {
      if (dot == std::string_view::npos) return bad("expected three numbers without leading zeros");
      rest.remove_prefix(dot + 1);
    } else if (dot != std::string_view::npos) {
      return bad("expected three numbers without leading zeros");
    }
  }
  return v;
}

std::string SecurityConfig::csp_text() const { return policy_text(csp); }

// The pointer leads into windows, so it holds only while that vector is neither changed nor
// destroyed; null for an unknown label.
const WindowSpec* AppConfiguration::window(std::string_view label) const {
  const auto it = std::ranges::find(windows, label, &WindowSpec::label);
  return it == windows.end() ? nullptr : &*it;
}

// Only the main window starts visible. Fields not assigned here keep the WindowSpec defaults,
// among them create, which stays true for all three.
std::vector<WindowSpec> window_specs() {
  WindowSpec main;
  main.label = std::string(windows::kMain);
  main.page = "index.html";
  main.title = "Vorbellix";
  main.size = {1344, 840};
  main.min_size = LogicalSize{720, 560};
  main.center = true;
  main.resizable = true;
  main.decorations = true;
  main.title_bar_style = TitleBarStyle::Overlay;
  main.hidden_title = true;
  main.traffic_light_position = LogicalPosition{20, 26};
  main.transparent = true;
  main.shadow = true;
  main.visible = true;
  main.focus = true;
  main.always_on_top = false;
  main.skip_taskbar = false;

  WindowSpec hud;
  hud.label = std::string(windows::kHud);
  hud.page = "hud.html";
  hud.title = "Vorbellix HUD";
  hud.size = {260, 64};
  hud.center = false;
  hud.resizable = false;
  hud.decorations = false;
  hud.title_bar_style = TitleBarStyle::Visible;
  hud.hidden_title = false;
  hud.transparent = true;
  hud.shadow = false;
  hud.visible = false;
  hud.focus = false;
  hud.always_on_top = true;
  hud.skip_taskbar = true;

  WindowSpec scratchpad;
  scratchpad.label = std::string(windows::kScratchpad);
  scratchpad.page = "scratchpad.html";
  scratchpad.title = "Scratchpad";
  scratchpad.size = {492, 412};
  scratchpad.min_size = LogicalSize{320, 220};
  scratchpad.center = false;
  scratchpad.resizable = true;
  scratchpad.decorations = true;
  scratchpad.title_bar_style = TitleBarStyle::Overlay;
  scratchpad.hidden_title = true;
  scratchpad.transparent = false;
  scratchpad.shadow = true;
  scratchpad.visible = false;
  scratchpad.focus = true;
  scratchpad.always_on_top = true;
  scratchpad.skip_taskbar = true;

  return {std::move(main), std::move(hud), std::move(scratchpad)};
}

core::Result<AppConfiguration> app_configuration() {
  AppConfiguration c;
  c.identity = identity();
  c.windows = window_specs();
  // No script-src is listed, and browsers then apply default-src to scripts. csp_header adds a
  // script-src when a page is served.
  c.security.csp = {
      {"default-src", {"'self'"}},
      {"connect-src", {"'self'", "ipc:", "http://ipc.localhost"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "data:", "asset:", "http://asset.localhost"}},
      {"media-src", {"'self'", "sorec:", "sorec://localhost", "blob:"}},
  };
  auto dev = VX_TRY(core::url::parse(kDevUrl));
  c.build = BuildConfig{std::move(dev), "../dist"};
  c.plugins = core::json::Json::object();
  c.plugins["deep-link"] = {{"desktop", {{"schemes", core::json::Json::array({"vorbellix"})}}}};
  c.plugins["updater"] = {{"endpoints", core::json::Json::array({kUpdateFeed})}, {"pubkey", kUpdatePublicKey}};
  return c;
}

Icon default_window_icon() {
  // A filled disc in the product's blue with a soft edge, on transparency.
  Icon icon;
  // With a side of 32 the centre is 16 and the radius 15. Distances are taken from pixel centres,
  // so alpha falls from 1 to 0 over one pixel around the rim: pixel (1, 16) lies 14.51 away and
  // gets alpha 0.99, stored as 253.
  const double centre = Icon::kSide / 2.0, radius = Icon::kSide / 2.0 - 1.0;
  for (std::uint32_t y = 0; y < Icon::kSide; ++y) {
    for (std::uint32_t x = 0; x < Icon::kSide; ++x) {
      const double d = std::hypot(x + 0.5 - centre, y + 0.5 - centre);
      const double alpha = std::clamp(radius + 0.5 - d, 0.0, 1.0);
      std::uint8_t* px = &icon.rgba[(y * Icon::kSide + x) * 4];
      px[0] = 58;
      px[1] = 123;
      px[2] = 213;
      px[3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
    }
  }
  return icon;
}

core::Result<AppContext> generate_context(std::shared_ptr<const AssetProvider> assets) {
  auto config = VX_TRY(app_configuration());
  // Must run before config is moved from below; for the same reason the product name is then read
  // from ctx.config.
  auto version = VX_TRY(parse_semver(config.identity.version));
  AppContext ctx;
  ctx.config = std::move(config);
  ctx.package = PackageInfo{ctx.config.identity.product_name, version, {"Brindlet"},
                            "Hold a key, speak, polished text appears at your cursor.", "vorbellix"};
  ctx.default_window_icon = default_window_icon();
  ctx.pattern = IpcPattern::Plain;
  ctx.assets = std::move(assets);
  // Uses the default argument, so the developer-tools grant is present exactly when NDEBUG is not
  // defined.
  ctx.access = capabilities::AccessTable::build();
  return ctx;
}

}  // namespace vorbellix::assets
