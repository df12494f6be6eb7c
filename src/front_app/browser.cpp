/*
 * Recognises web browsers by their identifier and reduces a link to its host and path. Comparisons
 * run on a lower-case copy, while returned identifiers are slices of the caller's text, so they
 * keep its case and last only as long as it does. The identifier functions build on each other:
 * the helper part is cut first, then the whole is looked up, then the part before ".app.".
 */
#include "front_app/browser.hpp"

#include <algorithm>
#include <array>

#include "core/ascii.hpp"
#include "text/white_space.hpp"

namespace vorbellix::front_app {

namespace {

// Entries must be lower case, since the lookup compares them exactly with a lowered identifier.
constexpr std::array<std::string_view, 21> kBrowsers{
    "com.apple.safari",          "com.apple.safaritechnologypreview", "com.apple.webkit.gpu",
    "com.google.chrome",         "com.google.chrome.beta",            "com.google.chrome.dev",
    "com.google.chrome.canary",  "org.chromium.chromium",             "com.microsoft.edgemac",
    "com.microsoft.edgemac.beta", "com.microsoft.edgemac.dev",        "com.microsoft.edgemac.canary",
    "com.brave.browser",         "org.mozilla.firefox",               "com.vivaldi.vivaldi",
    "com.operasoftware.opera",   "company.thebrowser.browser",        "company.thebrowser.dia",
    "ai.perplexity.comet",       "app.zen-browser.zen",               "com.openai.atlas",
};


bool is_browser(std::string_view lower) { return std::find(kBrowsers.begin(), kBrowsers.end(), lower) != kBrowsers.end(); }

}  // namespace

// Only the first ".helper" is examined: "com.google.Chrome.helper.Renderer" gives
// "com.google.Chrome", while "com.example.helperapp" comes back whole.
std::string_view strip_helper_suffix(std::string_view bundle_id) {
  const std::string lower = core::ascii::lower(bundle_id);
  const std::size_t at = lower.find(".helper");
  if (at == std::string::npos) return bundle_id;
  const std::size_t after = at + 7;
  if (after == lower.size() || lower[after] == '.') return bundle_id.substr(0, at);
  return bundle_id;
}

std::optional<std::string_view> browser_bundle_id(std::string_view bundle_id) {
  const std::string_view s = strip_helper_suffix(bundle_id);
  if (s.empty()) return std::nullopt;
  const std::string lower = core::ascii::lower(s);
  if (is_browser(lower)) return s;
  // In "com.google.Chrome.app.abc" the match is at 17, and the 17 characters before it are a
  // listed browser.
  const std::size_t app = lower.find(".app.");
  if (app != std::string::npos && app > 0 && is_browser(std::string_view(lower).substr(0, app))) {
    return s.substr(0, app);
  }
  return std::nullopt;
}

std::optional<MeetingLink> parse_meeting_link(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  const std::string lower = core::ascii::lower(trimmed);
  MeetingLink link;
  std::string_view used = trimmed;
  if (lower.starts_with("https://")) {
    used = trimmed.substr(8);
    link.secure = true;
  } else if (lower.starts_with("http://")) {
    used = trimmed.substr(7);
  } else if (lower.find("://") != std::string::npos) {
    return std::nullopt;
  }
  // With no delimiter the search gives npos, which min turns into the full length.
  const std::size_t authority_end = std::min(used.find_first_of("/?#\\"), used.size());
  std::string_view host = used.substr(0, authority_end);
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // Requiring a dot turns away plain words and names such as "localhost".
  if (host.empty() || host.find('.') == std::string_view::npos) return std::nullopt;
  link.host = core::ascii::lower(host);
  const std::string_view rest = used.substr(authority_end);
  link.path = std::string(rest.substr(0, std::min(rest.find_first_of("?#"), rest.size())));
  std::replace(link.path.begin(), link.path.end(), '\\', '/');
  return link;
}

}  // namespace vorbellix::front_app
