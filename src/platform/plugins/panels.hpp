#pragma once
// The panel plugin: the registry from window label to the panel that window became.
#include <map>
#include <memory>
#include <string>

#include "core/guarded.hpp"
#include "platform/shell_build.hpp"

namespace vorbellix::platform::plugins {

using PanelMap = std::map<std::string, std::shared_ptr<Panel>, std::less<>>;

class PanelPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "panels"; }
  core::Guarded<PanelMap>& registry() { return registry_; }

 private:
  core::Guarded<PanelMap> registry_{"panel registry"};
};

// Stores the panel under the label (in a registry the caller has locked); a panel stored there
// before is released.
void insert_panel(PanelMap& registry, std::string label, std::shared_ptr<Panel> panel);

// The panel the window labelled `label` became, or null when it never became one (or the shell
// has no panel plugin).
std::shared_ptr<Panel> panel_by_label(Shell& app, std::string_view label);

}  // namespace vorbellix::platform::plugins
