// The menu-bar item as an AppIndicator: its icon lies in a theme folder of its own below the runtime
// folder, its menu is a GTK menu rebuilt whole on every change. AppIndicator reports no clicks on the
// icon itself; its secondary activation (a middle click) activates a menu item chosen as its target,
// so the menu's first item is that target and its activation while the menu is not on screen is
// reported as the icon's double click.
//
// The indicator is made once something can show it: a status-notifier host (its watcher on the session
// bus) or an X system tray. Without either, AppIndicator's fallback would make a status icon that no one
// embeds, and looking its icon up loads GTK's whole icon theme and built-in resources (about 1.8 MiB kept
// for good) to show nothing. The menu is built all the same, so its state is current when the item comes.
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "platform/linux/internal/gtk_shell_impl.hpp"

#include <fmt/format.h>
#include <gdk/gdkx.h>

#include <X11/Xlib.h>
// Xlib defines Status as a macro; the interfaces above name core::Status.
#undef Status

namespace vorbellix::platform::linux_impl {

namespace {

void on_tray_item(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  if (GTK_WIDGET(item) == impl->tray_secondary && !gtk_widget_get_mapped(impl->tray_menu)) {
    if (impl->tray.on_icon) impl->tray.on_icon(*impl->self, TrayItem::IconEvent::DoubleClick);
    return;
  }
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vx-id"));
  if (id && impl->tray.on_menu) impl->tray.on_menu(*impl->self, id);
}

// Installs the built menu on the indicator, with its first plain item as the secondary target.
void set_indicator_menu(GtkShell::Impl* impl) {
  impl->tray_secondary = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(impl->tray_menu));
  for (GList* c = children; c; c = c->next) {
    auto* w = static_cast<GtkWidget*>(c->data);
    if (!GTK_IS_SEPARATOR_MENU_ITEM(w)) {
      impl->tray_secondary = w;
      break;
    }
  }
  g_list_free(children);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->tray_menu));
  if (impl->tray_secondary) app_indicator_set_secondary_activate_target(impl->indicator, impl->tray_secondary);
#pragma GCC diagnostic pop
}

// The watcher AppIndicator registers with, and the X system tray's selection for the default screen.
constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

std::string system_tray_selection() {
  return fmt::format("_NET_SYSTEM_TRAY_S{}", gdk_x11_screen_get_screen_number(gdk_screen_get_default()));
}

bool system_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) return true;  // elsewhere AppIndicator decides on its own
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(dpy, XInternAtom(dpy, system_tray_selection().c_str(), False)) != None;
}

GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data);

void stop_watching_for_tray(GtkShell::Impl* impl) {
  if (impl->tray_host_watch) g_bus_unwatch_name(std::exchange(impl->tray_host_watch, 0));
  if (auto* root = std::exchange(impl->tray_manager_root, nullptr)) gdk_window_remove_filter(root, on_root_event, impl);
}

void make_indicator(GtkShell::Impl* impl) {
  if (impl->indicator) return;
  stop_watching_for_tray(impl);
  const auto dir = core::paths::runtime_dir() / impl->config.identifier / "icons";
  // Without a status-notifier host AppIndicator falls back to a GtkStatusIcon and looks for its theme
  // folder in GTK's icon search path; when the folder is not there, its search reads past the end of
  // the path list. With the folder already listed, the search stops at it.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir.c_str());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  impl->indicator = app_indicator_new_with_path("vorbellix", "vorbellix-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                dir.c_str());
  app_indicator_set_title(impl->indicator, impl->tray.tooltip.c_str());
  if (!impl->tray.title.empty()) app_indicator_set_label(impl->indicator, impl->tray.title.c_str(), impl->tray.title.c_str());
  set_indicator_menu(impl);
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
#pragma GCC diagnostic pop
}

// A system tray that starts announces itself to the root window with a MANAGER message naming its
// selection.
GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const auto* ev = static_cast<const XEvent*>(xevent);
  if (ev->type != ClientMessage || impl->indicator) return GDK_FILTER_CONTINUE;
  Display* dpy = ev->xclient.display;
  if (ev->xclient.message_type == XInternAtom(dpy, "MANAGER", False) &&
      static_cast<Atom>(ev->xclient.data.l[1]) == XInternAtom(dpy, system_tray_selection().c_str(), False)) {
    make_indicator(impl);
  }
  return GDK_FILTER_CONTINUE;
}

void watch_for_tray(GtkShell::Impl* impl) {
  impl->tray_host_watch = g_bus_watch_name(
      G_BUS_TYPE_SESSION, kStatusNotifierWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) { make_indicator(static_cast<GtkShell::Impl*>(data)); },
      nullptr, impl, nullptr);
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    impl->tray_manager_root = gdk_get_default_root_window();
    gdk_window_set_events(impl->tray_manager_root,
                          static_cast<GdkEventMask>(gdk_window_get_events(impl->tray_manager_root) | GDK_STRUCTURE_MASK));
    gdk_window_add_filter(impl->tray_manager_root, on_root_event, impl);
  }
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
    if (impl_->tray_menu) return core::fail("the menu bar item is already installed");
    // AppIndicator takes its icon from a file in a theme folder of its own.
    const auto dir = core::paths::runtime_dir() / impl_->config.identifier / "icons";
    if (auto ok = core::fs::create_dirs(dir); !ok) return core::fail(ok.error().message());
    if (auto ok = core::fs::write_atomic(dir / "vorbellix-tray.png", item.icon_png); !ok) return core::fail(ok.error().message());
    impl_->tray = std::move(item);
    impl_->tray_menu = build_menu(impl_.get(), impl_->tray.menu.items);
    if (system_tray_present()) make_indicator(impl_.get());
    else watch_for_tray(impl_.get());  // a status-notifier watcher already running shows up at once here
    std::lock_guard<std::mutex> l(impl_->tray_id_m);
    impl_->tray_id = impl_->tray.id;
    return {};
  });
}

core::Status GtkShell::set_tray_menu(const std::string& id, Menu menu) {
  return main_call([&]() -> core::Status {
    if (!impl_->tray_menu || impl_->tray.id != id) return core::fail(fmt::format("no menu bar item with id {}", id));
    impl_->tray.menu = std::move(menu);
    impl_->tray_menu = build_menu(impl_.get(), impl_->tray.menu.items);
    if (impl_->indicator) set_indicator_menu(impl_.get());
    return {};
  });
}

bool GtkShell::has_tray(std::string_view id) const {
  std::lock_guard<std::mutex> l(impl_->tray_id_m);
  return impl_->tray_id && *impl_->tray_id == id;
}

core::Status GtkShell::set_tray_title(const std::string& id, std::string title) {
  return main_call([&]() -> core::Status {
    if (!impl_->tray_menu || impl_->tray.id != id) return core::fail(fmt::format("no menu bar item with id {}", id));
    impl_->tray.title = std::move(title);
    if (!impl_->indicator) return {};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    app_indicator_set_label(impl_->indicator, impl_->tray.title.c_str(), impl_->tray.title.c_str());
#pragma GCC diagnostic pop
    return {};
  });
}

namespace {

template <class F>
void each_tray_item(GtkWidget* menu, F&& fn) {
  if (!menu) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c; c = c->next) fn(static_cast<GtkWidget*>(c->data));
  g_list_free(children);
}

std::string item_text(GtkWidget* w) {
  if (GTK_IS_SEPARATOR_MENU_ITEM(w)) return "\u2014";
  const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
  return std::string(label ? label : "") + (gtk_widget_get_sensitive(w) ? "" : " (off)");
}

}  // namespace

std::vector<std::string> GtkShell::tray_menu_texts() const {
  std::vector<std::string> out;
  each_tray_item(impl_->tray_menu, [&](GtkWidget* w) { out.push_back(item_text(w)); });
  return out;
}

bool GtkShell::activate_tray_item(std::string_view text) {
  GtkWidget* found = nullptr;
  each_tray_item(impl_->tray_menu, [&](GtkWidget* w) {
    if (!found && !GTK_IS_SEPARATOR_MENU_ITEM(w) && item_text(w) == text) found = w;
  });
  if (!found) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(found));
  return true;
}

bool GtkShell::secondary_activate_tray() {
  if (!impl_->indicator) return false;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  GtkWidget* target = app_indicator_get_secondary_activate_target(impl_->indicator);
#pragma GCC diagnostic pop
  if (!target) return false;
  gtk_widget_mnemonic_activate(target, FALSE);
  return true;
}

std::string GtkShell::tray_label() const {
  if (!impl_->indicator) return impl_->tray.title;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const char* label = app_indicator_get_label(impl_->indicator);
#pragma GCC diagnostic pop
  return label ? label : "";
}

}  // namespace vorbellix::platform::linux_impl
