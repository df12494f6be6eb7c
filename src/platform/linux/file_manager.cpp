/*
 * Asks the file manager over the session bus to show a folder and, if any step of that fails, runs
 * xdg-open on the folder. Both ways block the calling thread until there is an answer, the bus
 * call for at most five seconds. An error reaches the caller only when xdg-open fails as well.
 */
#include "platform/linux/file_manager.hpp"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/linux/gtk_shell.hpp"

namespace vorbellix::platform::linux_impl {

namespace {

// True when the session bus took the call.
bool show_items_over_dbus(const std::filesystem::path& folder, std::string& why) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    why = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return false;
  }
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
  if (!uri) {
    why = error ? error->message : "the folder has no file address";
    if (error) g_error_free(error);
    g_object_unref(bus);
    return false;
  }
  // The null ends the array for the "^as" format, which copies the strings, so the address can be
  // freed after the call. The empty second argument is the startup id.
  const gchar* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1", "ShowItems",
                                                g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                nullptr, &error);
  g_free(uri);
  g_object_unref(bus);
  if (!reply) {
    why = error ? error->message : "the file manager did not answer";
    if (error) g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

std::expected<void, std::string> xdg_open_folder(const std::filesystem::path& folder) {
  std::vector<char*> argv{const_cast<char*>("xdg-open"), const_cast<char*>(folder.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns its error number instead of setting errno, so rc is what strerror gets.
  const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environment_for_programs().data());
  if (rc != 0) return std::unexpected(std::string("could not run xdg-open: ") + std::strerror(rc));
  int status = 0;
  // Waiting reaps the child and gives its exit code; a signal that interrupts the wait only
  // restarts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An end by a signal counts as a failure, as does a nonzero exit code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(std::string("xdg-open could not show the folder"));
  return {};
}

}  // namespace

std::expected<void, std::string> show_in_file_manager(const std::filesystem::path& folder) {
  std::string why;
  if (show_items_over_dbus(folder, why)) return {};
  return xdg_open_folder(folder);
}

}  // namespace vorbellix::platform::linux_impl
