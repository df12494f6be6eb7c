// The menu-bar item as an AppIndicator: its icon lies in a theme folder of its own below the runtime
// folder, its menu is a GTK menu rebuilt whole on every change.
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "platform/linux/internal/gtk_shell_impl.hpp"

#include <fmt/format.h>

namespace vorbellix::platform::linux_impl {

namespace {

void on_tray_item(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vx-id"));
  if (id && impl->tray.on_menu) impl->tray.on_menu(*impl->self, id);
}

}  // namespace

GtkWidget* build_menu(GtkShell::Impl* impl, const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* w = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    if (!item.separator) {
      gtk_widget_set_sensitive(w, item.enabled);
      if (!item.submenu.empty()) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_menu(impl, item.submenu));
      } else {
        g_object_set_data_full(G_OBJECT(w), "vx-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(on_tray_item), impl);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  return menu;
}

core::Status GtkShell::install_tray(TrayItem item) {
  return main_call([&]() -> core::Status {
    if (impl_->indicator) return core::fail("the menu bar item is already installed");
    // AppIndicator takes its icon from a file in a theme folder of its own.
    const auto dir = core::paths::runtime_dir() / impl_->config.identifier / "icons";
    if (auto ok = core::fs::create_dirs(dir); !ok) return core::fail(ok.error().message());
    if (auto ok = core::fs::write_atomic(dir / "vorbellix-tray.png", item.icon_png); !ok) return core::fail(ok.error().message());
    // Without a status-notifier host (a bare X session) AppIndicator falls back to a GtkStatusIcon and
    // looks for its theme folder in GTK's icon search path; when the folder is not there, its search
    // reads past the end of the path list. With the folder already listed, the search stops at it.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir.c_str());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    impl_->indicator = app_indicator_new_with_path("vorbellix", "vorbellix-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                   dir.c_str());
    if (!impl_->indicator) return core::fail("the menu bar item could not be made");
    app_indicator_set_title(impl_->indicator, item.tooltip.c_str());
    impl_->tray = std::move(item);
    impl_->tray_menu = build_menu(impl_.get(), impl_->tray.menu.items);
    app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->tray_menu));
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
#pragma GCC diagnostic pop
    return {};
  });
}

core::Status GtkShell::set_tray_menu(const std::string& id, Menu menu) {
  return main_call([&]() -> core::Status {
    if (!impl_->indicator || impl_->tray.id != id) return core::fail(fmt::format("no menu bar item with id {}", id));
    impl_->tray.menu = std::move(menu);
    impl_->tray_menu = build_menu(impl_.get(), impl_->tray.menu.items);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->tray_menu));
#pragma GCC diagnostic pop
    return {};
  });
}

}  // namespace vorbellix::platform::linux_impl
