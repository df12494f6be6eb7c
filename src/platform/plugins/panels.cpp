/*
 * Stores and looks up panels by window label; insertion relies on the caller's lock, while lookup
 * takes its own.
 */
#include "platform/plugins/panels.hpp"

namespace vorbellix::platform::plugins {

void insert_panel(PanelMap& registry, std::string label, std::shared_ptr<Panel> panel) {
  registry.insert_or_assign(std::move(label), std::move(panel));
}

std::shared_ptr<Panel> panel_by_label(Shell& app, std::string_view label) {
  auto* plugin = app.plugin<PanelPlugin>();
  if (!plugin) return nullptr;
  auto registry = plugin->registry().lock();
  if (!registry) return nullptr;
  const PanelMap& map = **registry;
  const auto it = map.find(label);
  // The shared pointer is copied while the lock is held, so the panel outlives a later replacement
  // in the registry.
  return it == map.end() ? nullptr : it->second;
}

}  // namespace vorbellix::platform::plugins
