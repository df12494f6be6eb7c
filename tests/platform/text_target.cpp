// Another application with a text field, for the tests that reach a field through the accessibility
// bus: one window holding one entry with the text of the first argument, focused, with the code
// points from the second to the third argument selected.
//
//   vx_text_target <text> <from> <to>
//
// It prints "ready" once the field is focused and selected, then "text <the field's text>" after
// every change. A line "select <from> <to>" on standard input selects again.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Target {
  GtkWidget* window = nullptr;
  GtkWidget* entry = nullptr;
  int from = 0;
  int to = 0;
  bool ready = false;
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void changed(GtkEditable* editable, gpointer) { say(std::string("text ") + gtk_entry_get_text(GTK_ENTRY(editable))); }

// The display has no window manager: the window takes the input focus itself once it is mapped.
gboolean take_focus(gpointer data) {
  auto* t = static_cast<Target*>(data);
  GdkWindow* w = gtk_widget_get_window(t->window);
  if (!w || !gtk_widget_get_mapped(t->window)) return G_SOURCE_CONTINUE;
  gtk_window_present(GTK_WINDOW(t->window));
  gdk_window_focus(w, GDK_CURRENT_TIME);
  gtk_widget_grab_focus(t->entry);
  gtk_editable_select_region(GTK_EDITABLE(t->entry), t->from, t->to);
  if (!gtk_widget_has_focus(t->entry) || !gtk_window_is_active(GTK_WINDOW(t->window))) return G_SOURCE_CONTINUE;
  if (!t->ready) say("ready");
  t->ready = true;
  return G_SOURCE_REMOVE;
}

gboolean read_command(GIOChannel* in, GIOCondition, gpointer data) {
  auto* t = static_cast<Target*>(data);
  gchar* line = nullptr;
  if (g_io_channel_read_line(in, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  int from = 0, to = 0;
  if (std::sscanf(line, "select %d %d", &from, &to) == 2) {
    gtk_editable_select_region(GTK_EDITABLE(t->entry), from, to);
    say("selected");
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 4) {
    std::fprintf(stderr, "usage: vx_text_target <text> <from> <to>\n");
    return 2;
  }
  Target t;
  t.from = std::atoi(argv[2]);
  t.to = std::atoi(argv[3]);
  t.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(t.window), "Text target");
  gtk_window_move(GTK_WINDOW(t.window), 200, 200);
  t.entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(t.entry), argv[1]);
  g_signal_connect(t.entry, "changed", G_CALLBACK(changed), nullptr);
  gtk_container_add(GTK_CONTAINER(t.window), t.entry);
  g_signal_connect(t.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(t.window);
  g_timeout_add(50, take_focus, &t);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), read_command, &t);
  gtk_main();
  return 0;
}
