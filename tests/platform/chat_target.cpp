// Another application with a chat box, for the call helpers reaching it through the accessibility
// bus: one window with a button labelled "Chat" and a message entry. It prints "ready" once shown,
// "pressed" on every click of the button and "text <the entry's text>" after every change.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

void chat_say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void chat_pressed(GtkButton*, gpointer) { chat_say("pressed"); }
void chat_changed(GtkEditable* editable, gpointer) { chat_say(std::string("text ") + gtk_entry_get_text(GTK_ENTRY(editable))); }

gboolean chat_shown(gpointer window) {
  if (!gtk_widget_get_mapped(GTK_WIDGET(window))) return G_SOURCE_CONTINUE;
  chat_say("ready");
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Zoom Meeting");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget* button = gtk_button_new_with_label("Chat");
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry), "Type message here");
  g_signal_connect(button, "clicked", G_CALLBACK(chat_pressed), nullptr);
  g_signal_connect(entry, "changed", G_CALLBACK(chat_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(box), button);
  gtk_container_add(GTK_CONTAINER(box), entry);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(window);
  g_timeout_add(50, chat_shown, window);
  gtk_main();
  return 0;
}
