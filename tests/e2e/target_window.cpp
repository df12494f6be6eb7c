// The application a dictation types into: one GTK window with a single-line text field that holds
// the keyboard focus.
//   vx_e2e_target <text file>
// Every change of the field's text rewrites <text file> whole (through a temporary name, so a reader
// sees one state or the next), and once the window is mapped and focused "<text file>.ready" holds
// its X window id. There is no window manager on the test display, so the window gives itself the
// input focus. The keys and focus changes it gets go to its standard error, line by line.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

std::string g_text_file;

void write_whole(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  std::rename(tmp.c_str(), path.c_str());
}

void on_changed(GtkEditable* editable, gpointer) {
  gchar* text = gtk_editable_get_chars(editable, 0, -1);
  write_whole(g_text_file, text);
  g_free(text);
}

// Every key the window gets goes to its output, which a failing test shows: what reached the
// application that was typed into.
gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer) {
  std::fprintf(stderr, "%s %s state 0x%x\n", e->type == GDK_KEY_PRESS ? "press" : "release",
               gdk_keyval_name(e->keyval) != nullptr ? gdk_keyval_name(e->keyval) : "?", e->state);
  return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer) {
  std::fprintf(stderr, "focus %s\n", e->in ? "in" : "out");
  return FALSE;
}

gboolean on_mapped(GtkWidget* window, GdkEvent*, gpointer entry) {
  gtk_widget_grab_focus(GTK_WIDGET(entry));
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
  const Window xid = GDK_WINDOW_XID(gdk_window);
  XSetInputFocus(display, xid, RevertToPointerRoot, CurrentTime);
  XSync(display, False);
  write_whole(g_text_file + ".ready", std::to_string(xid) + "\n");
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vx_e2e_target <text file>\n");
    return 2;
  }
  g_text_file = argv[1];
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Vorbellix test target");
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 120);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  write_whole(g_text_file, "");
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), entry);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "key-release-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), nullptr);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
