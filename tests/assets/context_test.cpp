/*
 * Checks the values the application starts with: identity, icons, security policy, plugin settings
 * and window definitions, plus the version parser. The first tests call generate_context with an
 * asset provider and read the configuration inside the result, while the window test takes
 * window_specs directly and then looks windows up by label through app_configuration. The expected
 * values are literals, so a deliberate change of configuration has to be repeated here. The
 * updater's public key is decoded and checked for inner consistency instead of being compared as a
 * whole.
 */
#include "assets/context.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <functional>
#include <string>
#include <tuple>

namespace vorbellix::assets {
namespace {

// Decodes padded base64, returning an empty string on malformed input. EVP_DecodeBlock turns each
// group of four characters into three bytes and counts padding as zero bytes, so the length it
// returns is too long for padded text. "TQ==" gives three bytes, of which the loop below removes
// two and leaves "M".
std::string base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  // One surplus zero byte is dropped for each padding sign. `text` is a view passed by value, so
  // shortening it does not touch the caller's string.
  while (text.ends_with('=')) {
    text.remove_suffix(1);
    out.pop_back();
  }
  return out;
}

// The version appears twice, as text in the identity and parsed in the package; both have to move
// together when it changes.
TEST(GenerateContext, IdentityPackageAndIcons) {
  const auto provider = std::make_shared<AssetProvider>();
  const auto ctx = generate_context(provider);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().message();
  EXPECT_EQ(ctx->config.identity.product_name, "Vorbellix");
  EXPECT_EQ(ctx->config.identity.version, "1.4.1");
  EXPECT_EQ(ctx->config.identity.identifier, "com.brindlet.vorbellix");
  // No separate binary name is set in the configuration, which is different from one set to an
  // empty string.
  EXPECT_FALSE(ctx->config.identity.main_binary_name.has_value());
  EXPECT_EQ(ctx->package.name, "Vorbellix");
  EXPECT_EQ(ctx->package.version, (SemVer{1, 4, 1, "", ""}));
  EXPECT_EQ(ctx->package.authors.size(), 1u);
  EXPECT_EQ(ctx->package.description, "Hold a key, speak, polished text appears at your cursor.");
  EXPECT_EQ(ctx->package.short_name, "vorbellix");
  EXPECT_EQ(ctx->default_window_icon.width, 32u);
  EXPECT_EQ(ctx->default_window_icon.height, 32u);
  // Four bytes for each pixel: 32 * 32 * 4 = 4096.
  EXPECT_EQ(ctx->default_window_icon.rgba.size(), 4096u);
  EXPECT_FALSE(ctx->app_icon.has_value());
  EXPECT_FALSE(ctx->tray_icon.has_value());
  EXPECT_EQ(ctx->pattern, IpcPattern::Plain);
  EXPECT_TRUE(ctx->plugin_init_scripts.empty());
  // Comparing shared pointers compares identity, so the context must hold the very provider it was
  // given, not a copy.
  EXPECT_EQ(ctx->assets, provider);
  // The context builds its access table for the current kind of build, so the expected size
  // depends on it: one key more in a debug build.
  EXPECT_EQ(ctx->access.allowed().size(), capabilities::kDebugBuild ? 115u : 114u);
}

// Compares the policy as a single string, so the order of directives and of the sources within
// them counts.
TEST(GenerateContext, SecurityBuildAndMacOs) {
  const auto ctx = generate_context(std::make_shared<AssetProvider>());
  ASSERT_TRUE(ctx.has_value());
  const auto& c = ctx->config;
  EXPECT_EQ(c.security.csp_text(),
            "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: asset: http://asset.localhost; media-src 'self' sorec: sorec://localhost blob:");
  // With no separate development policy, the one above is the only policy the configuration holds.
  EXPECT_FALSE(c.security.dev_csp);
  EXPECT_TRUE(c.security.allow_csp_extension);
  EXPECT_FALSE(c.security.asset_protocol);
  EXPECT_FALSE(c.security.freeze_prototype);
  EXPECT_TRUE(c.macos.private_api);
  EXPECT_FALSE(c.macos.global_shell_object);
  EXPECT_EQ(c.build.dev_url.scheme, "http");
  EXPECT_EQ(c.build.dev_url.host, "localhost");
  EXPECT_EQ(c.build.dev_url.port, 1420);
  EXPECT_EQ(c.build.dev_url.path, "/");
  EXPECT_EQ(c.build.frontend_dist, "../dist");
}

// Plugin settings are kept as JSON under the plugin's name, and the size check catches a block
// added without a test.
TEST(GenerateContext, PluginBlocks) {
  const auto ctx = generate_context(std::make_shared<AssetProvider>());
  ASSERT_TRUE(ctx.has_value());
  const auto& plugins = ctx->config.plugins;
  EXPECT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins.at("deep-link").dump(), R"({"desktop":{"schemes":["vorbellix"]}})");
  const auto& updater = plugins.at("updater");
  EXPECT_EQ(updater.size(), 2u);
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  // The conversion to std::string throws if the entry is not a JSON string, which fails the test.
  // Only the scheme and the end of the address are fixed, so the host and path between them may
  // change.
  const std::string feed = updater.at("endpoints")[0];
  EXPECT_TRUE(feed.starts_with("https://")) << feed;
  EXPECT_TRUE(feed.ends_with("/releases/latest.json")) << feed;

  // A minisign public key file: a comment line naming the key id, then "Ed", the id and the key.
  const std::string pubkey = updater.at("pubkey");
  // The decoded file has 113 bytes: a comment line of 39 + 16 characters and a newline, then 56
  // base64 characters and a newline. That is 38 groups of three, the last one padded, so 38 * 4 =
  // 152.
  EXPECT_EQ(pubkey.size(), 152u);
  const std::string file = base64_decode(pubkey);
  const auto nl = file.find('\n');
  // Without a newline the two substr calls below would not split the file, so the test has to stop
  // here.
  ASSERT_NE(nl, std::string::npos);
  const std::string comment = file.substr(0, nl), key_line = file.substr(nl + 1);
  EXPECT_TRUE(comment.starts_with("untrusted comment: minisign public key ")) << comment;
  ASSERT_TRUE(key_line.ends_with('\n'));
  // The final newline is cut off because it is not part of the base64 text and would upset its
  // groups of four.
  const std::string key = base64_decode(key_line.substr(0, key_line.size() - 1));
  // Two bytes for the algorithm, eight for the key id and 32 for the Ed25519 key. The length must
  // hold before the bytes are indexed below.
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  std::string id_hex;
  // The id sits in bytes 2 to 9 with its lowest byte first, while the comment prints it as one
  // hexadecimal number. Reading from 9 down to 2 puts the highest digits first. The cast to
  // unsigned keeps bytes above 0x7F from being formatted as negative numbers.
  for (int i = 9; i >= 2; --i) id_hex += fmt::format("{:02X}", static_cast<unsigned char>(key[static_cast<std::size_t>(i)]));
  // The id is the last word of the comment, so this shows that the comment and the key belong
  // together.
  EXPECT_EQ(comment.substr(comment.rfind(' ') + 1), id_hex);
}

// Compares the three windows property by property. Each row pairs a getter with the expected text
// for main, hud and scratchpad in that order, so one loop can cover booleans, sizes and strings.
TEST(WindowSpecs, TheThreeWindows) {
  const auto w = window_specs();
  ASSERT_EQ(w.size(), 3u);
  // std::tie makes a tuple of references, so the three names refer to the elements of `w` without
  // copying them.
  const auto& [main, hud, pad] = std::tie(w[0], w[1], w[2]);
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(hud.label, "hud");
  EXPECT_EQ(pad.label, "scratchpad");

  struct Row {
    std::string name;
    std::function<std::string(const WindowSpec&)> get;
    std::array<std::string, 3> expected;  // main, hud, scratchpad
  };
  const auto b = [](bool v) { return std::string(v ? "yes" : "no"); };
  // An absent size becomes "none", which keeps it apart from a size of 0x0.
  const auto size = [](const std::optional<LogicalSize>& s) {
    return s ? fmt::format("{}x{}", s->width, s->height) : std::string("none");
  };
  const auto style = [](TitleBarStyle s) {
    return std::string(s == TitleBarStyle::Overlay ? "overlay" : s == TitleBarStyle::Visible ? "visible" : "transparent");
  };
  // Getters that use a helper above capture it by reference, which holds because the rows do not
  // outlive this function. The rows that join several flags answer "yes" for && only if all of
  // them are set, and "no" for || only if none is.
  const std::vector<Row> rows = {
      {"page", [](const WindowSpec& s) { return s.page; }, {"index.html", "hud.html", "scratchpad.html"}},
      {"title", [](const WindowSpec& s) { return s.title; }, {"Vorbellix", "Vorbellix HUD", "Scratchpad"}},
      {"size", [&](const WindowSpec& s) { return size(s.size); }, {"1344x840", "260x64", "492x412"}},
      {"minimum size", [&](const WindowSpec& s) { return size(s.min_size); }, {"720x560", "none", "320x220"}},
      {"centred", [&](const WindowSpec& s) { return b(s.center); }, {"yes", "no", "no"}},
      {"resizable", [&](const WindowSpec& s) { return b(s.resizable); }, {"yes", "no", "yes"}},
      {"decorations", [&](const WindowSpec& s) { return b(s.decorations); }, {"yes", "no", "yes"}},
      {"title bar", [&](const WindowSpec& s) { return style(s.title_bar_style); }, {"overlay", "visible", "overlay"}},
      {"title hidden", [&](const WindowSpec& s) { return b(s.hidden_title); }, {"yes", "no", "yes"}},
      {"window buttons",
       [](const WindowSpec& s) {
         return s.traffic_light_position ? fmt::format("{},{}", s.traffic_light_position->x, s.traffic_light_position->y)
                                         : std::string("none");
       },
       {"20,26", "none", "none"}},
      {"transparent", [&](const WindowSpec& s) { return b(s.transparent); }, {"yes", "yes", "no"}},
      {"shadow", [&](const WindowSpec& s) { return b(s.shadow); }, {"yes", "no", "yes"}},
      {"visible", [&](const WindowSpec& s) { return b(s.visible); }, {"yes", "no", "no"}},
      {"focus", [&](const WindowSpec& s) { return b(s.focus); }, {"yes", "no", "yes"}},
      {"always on top", [&](const WindowSpec& s) { return b(s.always_on_top); }, {"no", "yes", "yes"}},
      {"skip taskbar", [&](const WindowSpec& s) { return b(s.skip_taskbar); }, {"no", "yes", "yes"}},
      {"created at start", [&](const WindowSpec& s) { return b(s.create); }, {"yes", "yes", "yes"}},
      {"position", [&](const WindowSpec& s) { return b(s.position.has_value()); }, {"no", "no", "no"}},
      {"maximum size", [&](const WindowSpec& s) { return size(s.max_size); }, {"none", "none", "none"}},
      {"maximisable, minimisable, closable",
       [&](const WindowSpec& s) { return b(s.maximizable && s.minimizable && s.closable); }, {"yes", "yes", "yes"}},
      {"full screen or maximised", [&](const WindowSpec& s) { return b(s.fullscreen || s.maximized); }, {"no", "no", "no"}},
      {"content protected", [&](const WindowSpec& s) { return b(s.content_protected); }, {"no", "no", "no"}},
      {"file drops", [&](const WindowSpec& s) { return b(s.drag_drop_enabled); }, {"yes", "yes", "yes"}},
      {"zoom keys", [&](const WindowSpec& s) { return b(s.zoom_hotkeys_enabled); }, {"no", "no", "no"}},
  };
  for (const auto& row : rows) {
    // The index serves both the window and the expected column, so the order checked by label
    // above must hold for these rows to mean anything.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(row.get(w[i]), row.expected[i]) << row.name << " of " << w[i].label;
  }

  const auto config = app_configuration();
  ASSERT_TRUE(config.has_value());
  // Lookup by label returns a pointer into the configuration, and null for an unknown label, as
  // the next line shows; callers have to check it.
  EXPECT_EQ(config->window("hud")->title, "Vorbellix HUD");
  EXPECT_EQ(config->window("settings"), nullptr);
}

// A missing expected value stands for text that must be refused.
TEST(SemVer, Parse) {
  struct Row {
    std::string text;
    std::optional<SemVer> expected;
  };
  // Leading zeros are refused in the three numbers and in a numeric pre-release part ("1.4.1-01"),
  // but kept in build data ("1.0.0+0001"). The first hyphen starts the pre-release part and later
  // ones belong to it, so "1.0.0-alpha-1" yields "alpha-1". Twenty nines do not fit into 64 bits,
  // and the number is refused instead of wrapping round.
  const std::vector<Row> rows = {
      {"1.4.1", SemVer{1, 4, 1, "", ""}},
      {"0.0.0", SemVer{0, 0, 0, "", ""}},
      {"10.20.30-rc.1+build.5", SemVer{10, 20, 30, "rc.1", "build.5"}},
      {"1.0.0-alpha-1", SemVer{1, 0, 0, "alpha-1", ""}},
      {"1.0.0+0001", SemVer{1, 0, 0, "", "0001"}},
      {"1.4", std::nullopt},
      {"1.4.1.2", std::nullopt},
      {"01.4.1", std::nullopt},
      {"1.4.x", std::nullopt},
      {"1.4.1-", std::nullopt},
      {"1.4.1-01", std::nullopt},
      {"1.4.1-a..b", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto v = parse_semver(row.text);
    EXPECT_EQ(v.has_value(), row.expected.has_value()) << row.text;
    // Both sides are tested before dereferencing, so a mismatch is reported by the line above and
    // the remaining rows still run.
    if (v && row.expected) {
      EXPECT_EQ(*v, *row.expected) << row.text;
    }
  }
  EXPECT_EQ(parse_semver("1.4").error().message(), "invalid version `1.4`: expected three numbers without leading zeros");
}

}  // namespace
}  // namespace vorbellix::assets
