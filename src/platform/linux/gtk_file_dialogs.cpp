/*
 * Builds native GTK open and save dialogs, runs them on the main thread and returns the chosen
 * paths. Both requests go through one helper that runs the dialog directly or posts it to the main
 * loop and blocks the caller until it has an answer. Each dialog is set up with a parent window, a
 * start folder and filters, then run; on acceptance its file names are copied out before the
 * dialog is released. The two kinds share the remembered folder, which changes only when something
 * was chosen.
 */
#include "platform/linux/gtk_file_dialogs.hpp"

#include <gtk/gtk.h>

#include <future>
#include <string_view>
#include <system_error>

#include "core/main_loop.hpp"

namespace vorbellix::platform::linux_impl {

namespace {

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    // The new filter has a floating reference that the chooser takes over when it is added, so
    // nothing is freed here.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Extensions come without a dot: "png" becomes the pattern "*.png".
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

std::vector<std::filesystem::path> chosen(GtkFileChooser* chooser) {
  std::vector<std::filesystem::path> out;
  // The caller owns both the list and its strings: each string is freed once its path is copied,
  // then the list nodes.
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* i = files; i; i = i->next) {
    out.emplace_back(static_cast<const char*>(i->data));
    g_free(i->data);
  }
  g_slist_free(files);
  return out;
}

// The folder a dialog starts in: the last one chosen while it still exists, else the home folder.
void start_in(GtkFileChooser* chooser, const std::filesystem::path& last) {
  std::error_code ec;
  // With the error code, a folder that cannot be examined counts as unusable instead of throwing.
  const bool usable = !last.empty() && std::filesystem::is_directory(last, ec);
  const std::filesystem::path folder = usable ? last : std::filesystem::path(g_get_home_dir());
  gtk_file_chooser_set_current_folder(chooser, folder.c_str());
}

// Where the next dialog starts after `picked`: the chosen folder itself, or the folder of the file.
std::filesystem::path folder_of(const std::filesystem::path& picked, bool is_folder) {
  return is_folder ? picked : picked.parent_path();
}

// The window a dialog belongs to: the application's focused ordinary window, else its shown main
// window. Transient for it, the dialog stays above that window and is modal to it.
GtkWindow* dialog_parent() {
  GtkWindow* active = nullptr;
  GtkWindow* main = nullptr;
  // Only the list is ours to free; the windows in it still belong to GTK.
  GList* all = gtk_window_list_toplevels();
  for (GList* i = all; i; i = i->next) {
    GtkWindow* w = GTK_WINDOW(i->data);
    if (!gtk_widget_get_visible(GTK_WIDGET(w)) || gtk_window_get_type_hint(w) != GDK_WINDOW_TYPE_HINT_NORMAL) continue;
    const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "vx-label"));
    if (label == nullptr) continue;
    if (gtk_window_is_active(w) && active == nullptr) active = w;
    if (std::string_view(label) == "main") main = w;
  }
  g_list_free(all);
  return active != nullptr ? active : main;
}

// Runs the dialog on the main thread (directly when already there) and waits for the answer.
template <class F>
auto on_main_unbounded(F fn) -> std::invoke_result_t<F> {
  if (core::is_main_thread() || !core::MainLoop::get()) return fn();
  // A promise cannot be copied, so the posted lambda shares it through a pointer.
  auto promise = std::make_shared<std::promise<std::invoke_result_t<F>>>();
  auto answer = promise->get_future();
  core::MainLoop::get()->post([promise, fn] { promise->set_value(fn()); });
  // Blocks without a time limit, so the main loop must be running to deliver the answer.
  return answer.get();
}

}  // namespace

std::vector<std::filesystem::path> GtkFileDialogs::pick_open(const OpenRequest& req) {
  return on_main_unbounded([this, req] {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(req.title.c_str(), dialog_parent(),
                                    req.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
                                    nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // A folder request yields a single folder even when multiple is set.
    gtk_file_chooser_set_select_multiple(chooser, req.multiple && !req.folder);
    start_in(chooser, last_folder_);
    add_filters(chooser, req.filters);
    std::vector<std::filesystem::path> out;
    // Runs a nested main loop until the user answers; anything but acceptance leaves the result
    // empty.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) out = chosen(chooser);
    // Picking /a/b.txt remembers /a, while picking the folder /a/b remembers /a/b itself.
    if (!out.empty()) last_folder_ = folder_of(out.front(), req.folder);
    // The chooser is this same object, so its names must be read before this.
    g_object_unref(dialog);
    return out;
  });
}

std::optional<std::filesystem::path> GtkFileDialogs::pick_save(const SaveRequest& req) {
  return on_main_unbounded([this, req]() -> std::optional<std::filesystem::path> {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(req.title.c_str(), dialog_parent(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    start_in(chooser, last_folder_);
    if (!req.default_name.empty()) gtk_file_chooser_set_current_name(chooser, req.default_name.c_str());
    add_filters(chooser, req.filters);
    std::optional<std::filesystem::path> out;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      auto files = chosen(chooser);
      if (!files.empty()) {
        out = files.front();
        last_folder_ = folder_of(*out, false);
      }
    }
    g_object_unref(dialog);
    return out;
  });
}

}  // namespace vorbellix::platform::linux_impl
