/*
 * Puts the item in the menu bar and keeps its account part current. The menu is built before the
 * item is installed, which also stores the account section that later account events are compared
 * with. Clicks go to the handlers in the actions, and a failed installation returns before any
 * listener is registered.
 */
#include "tray/install.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

#include "core/log.hpp"
#include "core/try.hpp"
#include "platform/shell_build.hpp"
#include "tray/internal/icon.hpp"
#include "tray/actions.hpp"
#include "tray/menu.hpp"

namespace vorbellix::tray {

namespace {

bool decodes(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return false;
  // A successful write does not prove the image complete; closing the loader reports data that
  // ends early. The pixbuf belongs to the loader, so it is just compared with null and not
  // released here.
  const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
                  gdk_pixbuf_loader_close(loader, nullptr) && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return ok;
}

}  // namespace

core::Result<void, std::string> install_tray(platform::Shell& app) {
  auto menu = VX_TRY(build_tray_menu(app));
  const auto png = tray_png();
  if (!decodes(png)) {
    std::fprintf(stderr, "tray.png is a valid PNG\n");
    std::abort();
  }
  platform::TrayItem item;
  item.id = std::string(kTrayId);
  item.icon_png = std::string(png);
  item.icon_as_template = true;
  item.tooltip = app.config().product_name;
  item.menu = std::move(menu);
  item.menu_on_left_click = true;
  item.on_menu = [](platform::Shell& a, const std::string& id) { on_menu_event(a, id); };
  item.on_icon = [](platform::Shell& a, platform::TrayItem::IconEvent ev) { on_icon_event(a, ev); };
  VX_TRY_AS(app.install_tray(std::move(item)), core::message_of);
  // Both events lead to the same comparison, run as a task. If one change raises both, the second
  // finds the section already stored and rebuilds nothing.
  for (const char* event : {"account://changed", "profiles://changed"}) {
    app.listen(event, [](platform::Shell& a, const platform::Json&) {
      const platform::ShellRef shell = a.ref();
      tray_state(a).services.spawn([shell] {
        if (const auto use = shell.lock()) refresh_if_accounts_changed(*use);
      });
    });
  }
  core::log::info("vorbellix_lib::tray", "menu bar item installed");
  return {};
}

}  // namespace vorbellix::tray
