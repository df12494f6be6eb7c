/*
 * Opens links and folders outside the page through the shared UrlOpener. The injected script
 * catches clicks and posts the URL to "opener|open_url", where the configured gate decides before
 * anything is opened. Pages can also call both operations directly, so the script's own scheme
 * check does not replace the gate.
 */
#include "platform/plugins/opener.hpp"

#include "core/try.hpp"

#include <fmt/format.h>

#include <filesystem>

namespace vorbellix::platform::plugins {

// The listener runs in the capture phase, ahead of handlers on the link itself, and searches the
// composed path so that clicks on elements nested in a link, or inside an open shadow root, are
// found.
const std::string_view kLinkHandlerScript = R"js((() => {
  const schemes = new Set(['http:', 'https:', 'mailto:', 'tel:']);
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.composedPath().find((n) => n instanceof HTMLAnchorElement && n.href);
    if (!link) return;
    if (!(link.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(link.href, location.href); } catch { return; }
    if (!schemes.has(url.protocol)) return;
    e.preventDefault();
    fetch('ipc://localhost/' + encodeURIComponent('opener|open_url'), {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ url: url.href }),
    }).catch(() => {});
  }, true);
})();)js";

namespace {
// An absent or non-string argument becomes an empty string, which the callers then judge like any
// other value.
std::string arg(const Json& a, const char* key) {
  if (!a.is_object() || !a.contains(key) || !a[key].is_string()) return {};
  return a[key].get<std::string>();
}
}  // namespace

CommandReply OpenerPlugin::call(Shell& shell, std::string_view operation, const CommandCall& call) {
  if (operation == "open_url") {
    const std::string url = arg(call.args, "url");
    // With no gate configured every URL is refused; otherwise an error from the gate returns
    // before the opener is reached.
    const auto& gate = shell.config().access.open_url;
    if (!gate) return std::unexpected(fmt::format("opening {} is not allowed", url));
    VX_TRY(gate(url));
    VX_TRY_AS(opener_->open(url), core::message_of);
    return Json(nullptr);
  }
  if (operation == "reveal_item_in_dir") {
    const std::filesystem::path path = arg(call.args, "path");
    if (path.empty() || !path.is_absolute()) return std::unexpected(std::string("a path to reveal must be absolute"));
    // The error code overload keeps exists() from throwing; a path that cannot be examined is
    // reported as not existing.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::unexpected(fmt::format("{} does not exist", path.string()));
    // The file manager opens the folder that holds the item.
    VX_TRY_AS(opener_->open(path.parent_path().string()), core::message_of);
    return Json(nullptr);
  }
  return std::unexpected(fmt::format("unknown operation opener|{}", operation));
}

}  // namespace vorbellix::platform::plugins
