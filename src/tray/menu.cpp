#include "tray/menu.hpp"

#include "platform/shell_build.hpp"

namespace vorbellix::tray {

core::Result<platform::Menu, std::string> build_tray_menu(platform::Shell& app) {
  const std::string& product = app.config().product_name;
  platform::Menu menu;
  menu.items.push_back({"settings", "Open " + product, true, false, {}});
  menu.items.push_back({"", "", true, true, {}});
  menu.items.push_back({"quit", "Quit " + product, true, false, {}});
  return menu;
}

void on_menu_event(platform::Shell& app, const std::string& id) {
  if (id == "settings") platform::show_main_window(app);
  else if (id == "quit") app.request_exit(0);
}

void refresh_account_section(platform::Shell&) {}

}  // namespace vorbellix::tray
