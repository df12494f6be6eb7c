#include "platform/plugins/panels.hpp"

namespace vorbellix::platform::plugins {

void insert_panel(PanelMap& registry, std::string label, std::shared_ptr<Panel> panel) {
  registry.insert_or_assign(std::move(label), std::move(panel));
}

}  // namespace vorbellix::platform::plugins
