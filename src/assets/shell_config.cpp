/*
 * Turns the application context into the configuration the platform shell runs on. Plain values
 * are copied across first; then come closures the shell calls later, one that serves pages and
 * three that admit or refuse page calls, navigations and opened addresses. The policy text and the
 * access table are put behind shared pointers here, so the closures that need them share one
 * constant copy.
 */
#include "assets/shell_config.hpp"

#include <memory>

#include "assets/capabilities.hpp"
#include "assets/provider.hpp"
#include "assets/windows.hpp"
#include "platform/shell_build.hpp"

namespace vorbellix::assets {

namespace {

platform::WindowConfig window_config(const WindowSpec& spec) {
  platform::WindowConfig w;
  w.label = spec.label;
  w.page = spec.page;
  w.title = spec.title;
  w.width = spec.size.width;
  w.height = spec.size.height;
  if (spec.min_size) w.min_size = std::pair{spec.min_size->width, spec.min_size->height};
  w.center = spec.center;
  w.resizable = spec.resizable;
  w.decorations = spec.decorations;
  w.transparent = spec.transparent;
  w.visible = spec.visible;
  w.focus = spec.focus;
  w.focusable = spec.focusable;
  w.always_on_top = spec.always_on_top;
  w.skip_taskbar = spec.skip_taskbar;
  // The scratchpad opens on request and may load then; the HUD shows the moment dictation starts.
  w.load_when_shown = spec.label == windows::kScratchpad && !spec.visible;
  // Recordings play in the main window's history and meeting pages only.
  w.plays_recordings = spec.label == windows::kMain;
  return w;
}

// Bridges a capability check to the shell's answer: the error's text becomes the refusal, and an
// empty value means admitted. As a template it fits any result type that tests false on failure
// and has error().text.
template <class R>
platform::Admission admission(const R& result) {
  if (!result) return std::unexpected(result.error().text);
  return {};
}

}  // namespace

platform::ShellConfig shell_config(const AppContext& context) {
  platform::ShellConfig c;
  const auto& id = context.config.identity;
  c.product_name = id.product_name;
  c.version = id.version;
  c.identifier = id.identifier;
  for (const auto& spec : context.config.windows)
    if (spec.create) c.windows.push_back(window_config(spec));
  c.main_window = std::string(windows::kMain);
  c.app_scheme = std::string(windows::kAppScheme);
  c.app_origin = std::string(windows::kAppOrigin);
  c.developer_tools = capabilities::kDebugBuild;
  c.plugins = context.config.plugins;

  // The pages and the rules live as long as the shell holds these closures.
  auto provider = context.assets;
  // Made once here rather than on each request; serve takes this configured text and hands back
  // the header for the page.
  auto csp = std::make_shared<const std::string>(context.config.security.csp_text());
  c.serve_page = [provider, csp](std::string_view path) {
    platform::UriResponse out;
    // Has to come before serve, which takes the provider by reference; without a provider each
    // path answers 404 with an empty body.
    if (!provider) {
      out.status = 404;
      out.content_type = "text/plain";
      return out;
    }
    auto r = serve(*provider, *csp, path);
    out.status = r.status;
    out.content_type = std::move(r.content_type);
    out.body = std::move(r.body);
    if (r.csp) out.headers.emplace_back("Content-Security-Policy", *r.csp);
    return out;
  };
  auto table = std::make_shared<const capabilities::AccessTable>(context.access);
  c.access.call = [table](const platform::CommandCall& call) {
    const capabilities::Caller caller{call.window, call.webview, call.url};
    return admission(capabilities::admit_call(*table, call.name, caller));
  };
  c.access.navigation = [](std::string_view address) {
    return admission(capabilities::check_navigation(address));
  };
  c.access.open_url = [table](std::string_view address) { return admission(table->check_open_url(address)); };
  return c;
}

}  // namespace vorbellix::assets
