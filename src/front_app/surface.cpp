/*
 * Sorts the front application into a surface by fixed tables. A browser is judged by its page
 * address alone, and other applications by their identifier alone. In a browser, Outlook's hosts
 * come first because their path matters, then the general host table. Other means a browser whose
 * page is absent, unreadable or unlisted; Unknown means no identifier or an unlisted application.
 */
#include "front_app/surface.hpp"

#include <array>
#include <string>

#include "core/ascii.hpp"
#include "front_app/browser.hpp"

namespace vorbellix::front_app {

namespace {

// One table line, used for both application identifiers and web hosts. Keys must be lower case, as
// they are compared with lowered text.
struct Row {
  std::string_view key;
  AppSurface surface;
};

using enum AppSurface;

// Searched in order; a row ending in "." matches every identifier that starts with it.
constexpr std::array<Row, 68> kBundles{{
    {"com.apple.mail", Email}, {"com.microsoft.outlook", Email}, {"com.google.gmail", Email},
    {"com.superhuman.electron", Email}, {"com.mimestream.mimestream", Email}, {"org.mozilla.thunderbird", Email},
    {"it.bloop.airmail2", Email}, {"com.postbox-inc.postbox", Email}, {"com.emclient.mail.client", Email},
    {"com.readdle.sparkdesktop", Email}, {"com.readdle.smartemail-mac", Email}, {"com.mailspring.mailspring", Email},
    {"com.edisonmail.edisonmail", Email}, {"com.frontapp.front", Email}, {"com.hey.app.desktop", Email},
    {"io.canarymail.mac", Email}, {"com.freron.mailmate", Email}, {"com.missiveapp.osx", Email},
    {"com.apple.mobilesms", Chat}, {"net.whatsapp.whatsapp", Chat}, {"desktop.whatsapp", Chat},
    {"com.kishanbagaria.jack", Chat}, {"com.facebook.archon", Chat}, {"im.beeper", Chat},
    {"com.automattic.beeper.desktop", Chat}, {"ru.keepcoder.telegram", Chat}, {"com.tdesktop.telegram", Chat},
    {"org.telegram.desktop", Chat}, {"org.whispersystems.signal-desktop", Chat}, {"com.microsoft.teams", Chat},
    {"com.microsoft.teams2", Chat}, {"com.slack.slack", Chat}, {"com.tinyspeck.slackmacgap", Chat},
    {"com.discordapp.discord", Chat}, {"com.hnc.discord", Chat}, {"com.tencent.xinwechat", Chat},
    {"jp.naver.line.mac", Chat}, {"com.viber.osx", Chat}, {"com.skype.skype", Chat},
    {"org.zulip.zulip-electron", Chat}, {"com.mattermost.desktop", Chat}, {"im.riot.app", Chat},
    {"com.openai.chat", Assistant}, {"com.openai.codex", Assistant}, {"com.anthropic.claudefordesktop", Assistant},
    {"ai.perplexity.perplexity-mac", Assistant},
    {"com.apple.terminal", Code}, {"com.googlecode.iterm2", Code}, {"dev.warp.warp-stable", Code},
    {"com.mitchellh.ghostty", Code}, {"net.kovidgoyal.kitty", Code}, {"io.alacritty", Code}, {"co.zeit.hyper", Code},
    {"com.github.wez.wezterm", Code}, {"com.microsoft.vscode", Code}, {"com.microsoft.vscodeinsiders", Code},
    {"com.vscodium", Code}, {"com.todesktop.230313mzl4w4u92", Code}, {"com.exafunction.windsurf", Code},
    {"com.trae.app", Code}, {"dev.zed.zed", Code}, {"dev.zed.zed-preview", Code}, {"com.apple.dt.xcode", Code},
    {"com.google.android.studio", Code}, {"com.jetbrains.", Code}, {"com.sublimetext.3", Code},
    {"com.sublimetext.4", Code}, {"com.panic.nova", Code},
}};

// A host matches itself and its subdomains.
constexpr std::array<Row, 63> kWebHosts{{
    {"mail.google.com", Email}, {"mail.superhuman.com", Email}, {"mail.yahoo.com", Email}, {"mail.proton.me", Email},
    {"mail.zoho.com", Email}, {"mail.zoho.eu", Email}, {"mail.aol.com", Email}, {"app.hey.com", Email},
    {"app.fastmail.com", Email}, {"app.tuta.com", Email}, {"mail.missiveapp.com", Email},
    {"app.shortwave.com", Email}, {"app.frontapp.com", Email},
    {"web.telegram.org", Chat}, {"web.whatsapp.com", Chat}, {"app.slack.com", Chat}, {"discord.com", Chat},
    {"teams.microsoft.com", Chat}, {"teams.live.com", Chat}, {"messenger.com", Chat},
    {"messages.google.com", Chat}, {"chat.google.com", Chat}, {"chat.beeper.com", Chat}, {"web.wechat.com", Chat},
    {"app.element.io", Chat}, {"instagram.com", Chat}, {"x.com", Chat}, {"twitter.com", Chat},
    {"facebook.com", Chat}, {"reddit.com", Chat}, {"voice.google.com", Chat},
    {"chatgpt.com", Assistant}, {"chat.openai.com", Assistant}, {"claude.ai", Assistant},
    {"gemini.google.com", Assistant}, {"aistudio.google.com", Assistant}, {"notebooklm.google.com", Assistant},
    {"perplexity.ai", Assistant}, {"perplexity.com", Assistant}, {"copilot.microsoft.com", Assistant},
    {"grok.com", Assistant}, {"chat.deepseek.com", Assistant}, {"chat.mistral.ai", Assistant},
    {"chat.qwen.ai", Assistant}, {"kimi.com", Assistant}, {"t3.chat", Assistant}, {"pi.ai", Assistant},
    {"meta.ai", Assistant}, {"poe.com", Assistant}, {"bolt.new", Assistant}, {"v0.dev", Assistant},
    {"v0.app", Assistant}, {"lovable.dev", Assistant},
    {"github.com", Code}, {"github.dev", Code}, {"vscode.dev", Code}, {"gitlab.com", Code}, {"bitbucket.org", Code},
    {"codesandbox.io", Code}, {"stackblitz.com", Code}, {"replit.com", Code}, {"codepen.io", Code},
    {"stackoverflow.com", Code},
}};

// Hosts that serve mail next to other tools, so the host by itself does not settle the surface.
// They are kept out of kWebHosts, whose rows ignore the path.
constexpr std::array<std::string_view, 5> kOutlookHosts{
    "outlook.live.com", "outlook.office.com", "outlook.office365.com", "outlook.cloud.microsoft",
    "m365.cloud.microsoft",
};
// Must stay equal to its entry in kOutlookHosts, since page_surface recognises the matched row by
// comparing the text.
constexpr std::string_view kMicrosoft365Start = "m365.cloud.microsoft";

bool host_matches(std::string_view host, std::string_view row) {
  return host == row || (host.size() > row.size() && host.ends_with(row) && host[host.size() - row.size() - 1] == '.');
}

// Gives Other, never Unknown, when nothing fits, because the application is already known to be a
// browser.
AppSurface page_surface(std::optional<std::string_view> page_url) {
  if (!page_url) return Other;
  const auto link = parse_meeting_link(*page_url);
  if (!link) return Other;
  for (std::string_view outlook : kOutlookHosts) {
    // The first host that matches decides the answer in this loop; the general table is not
    // consulted afterwards.
    if (!host_matches(link->host, outlook)) continue;
    std::string_view path = link->path;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Trailing slashes are gone by now, so "/" counts as empty. A bare Outlook address opens the
    // mailbox and is Email, while the bare Microsoft 365 start page is Other.
    if (path.empty()) return outlook == kMicrosoft365Start ? Other : Email;
    // "/mail/inbox" is Email and "/calendar" is Other. The path keeps its case, so the prefix is
    // matched case-sensitively.
    return path.starts_with("/mail") ? Email : Other;
  }
  // The first matching row wins. If a broad domain such as "google.com" were added, it would have
  // to stand after "mail.google.com" and the other subdomains, or it would hide them.
  for (const Row& row : kWebHosts) {
    if (host_matches(link->host, row.key)) return row.surface;
  }
  return Other;
}

}  // namespace

AppSurface app_surface(std::optional<std::string_view> bundle_id, std::optional<std::string_view> page_url) {
  if (!bundle_id) return Unknown;
  // This also catches helpers and web apps of a browser, so "com.google.chrome.app.abc" is judged
  // by its page instead of missing in kBundles.
  if (browser_bundle_id(*bundle_id)) return page_surface(page_url);
  const std::string lower = core::ascii::lower(*bundle_id);
  for (const Row& row : kBundles) {
    // Keys without a final dot need the whole identifier. "com.jetbrains." covers
    // "com.jetbrains.pycharm", though not "com.jetbrains" itself, which lacks the dot.
    if (lower == row.key || (row.key.ends_with('.') && lower.starts_with(row.key))) return row.surface;
  }
  return Unknown;
}

}  // namespace vorbellix::front_app
