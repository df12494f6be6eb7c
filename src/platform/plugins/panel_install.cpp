/*
 * Turns an existing window into a panel and records it under the window's label. An unknown window
 * or a failed conversion comes back as text, whereas a missing panel plugin or a registry that
 * cannot be locked aborts the process.
 */
#include "platform/plugins/panel_install.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/plugins/panels.hpp"

namespace vorbellix::platform::plugins {

core::Result<void, std::string> convert_to_panel(Shell& app, const PanelSpec& spec, std::string_view failure_prefix) {
  if (!app.has_window(spec.label)) return std::unexpected(no_window_text(spec.label));
  // Checked before the conversion, so no window is converted without a registry to hold its panel.
  auto* plugin = app.plugin<PanelPlugin>();
  if (!plugin) {
    std::fprintf(stderr, "state() called before manage() for the panel registry\n");
    std::abort();
  }
  auto panel = app.make_panel(spec);
  if (!panel) return std::unexpected(fmt::format("{}{}", failure_prefix, panel.error().message()));
  // Locked only after make_panel has returned, so the conversion runs without holding the
  // registry.
  auto registry = plugin->registry().lock();
  if (!registry) {
    std::fprintf(stderr, "%s\n", registry.error().message().c_str());
    std::abort();
  }
  insert_panel(**registry, std::string(spec.label), *std::move(panel));
  return {};
}

}  // namespace vorbellix::platform::plugins
