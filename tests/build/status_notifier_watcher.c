// Holds the status-notifier watcher's name on the session bus, as a desktop panel that shows menu-bar
// items does, so that the application makes its item and exports the item's menu. It serves none of the
// watcher's calls: the item then falls back to its X icon, and its menu stays on the bus.
//   status-notifier-watcher        (runs until it is ended)
#include <gio/gio.h>

int main(void) {
  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, NULL, NULL, NULL,
                 NULL, NULL);
  g_main_loop_run(loop);
  return 0;
}
