// The memory floor of the toolkit itself: three related web views sharing one web process, set up
// as the desktop shell sets up its own (CPU painting, one settings object, no page cache), each
// showing a one-line page. Five seconds after start (VX_FLOOR_REPORT_SECONDS) it prints the proportional
// set size of itself and of the WebKit processes it started, in the form the shell probe's bench mode
// prints, and quits.
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static long pss_kib(long pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/smaps_rollup", pid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  char line[256];
  long pss = 0;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, "Pss:", 4) == 0) pss = strtol(line + 4, NULL, 10);
  fclose(f);
  return pss;
}

static void comm_of(long pid, char* out, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/comm", pid);
  FILE* f = fopen(path, "r");
  out[0] = '\0';
  if (f) {
    if (fgets(out, (int)size, f)) out[strcspn(out, "\n")] = '\0';
    fclose(f);
  }
}

static gboolean report(gpointer unused) {
  (void)unused;
  const long self = (long)getpid();
  long total = pss_kib(self);
  printf("{\"idle_pss_kib\":{\"shell\":%ld", total);
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/task/%ld/children", self, self);
  FILE* f = fopen(path, "r");
  long child;
  while (f && fscanf(f, "%ld", &child) == 1) {
    char name[32];
    comm_of(child, name, sizeof name);
    const long kib = pss_kib(child);
    total += kib;
    printf(",\"%s\":%ld", name, kib);
  }
  if (f) fclose(f);
  printf(",\"total\":%ld}}\n", total);
  fflush(stdout);
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_web_context_set_cache_model(webkit_web_context_get_default(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  GtkWidget* first = NULL;
  for (int i = 0; i < 3; ++i) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    GtkWidget* view = first ? webkit_web_view_new_with_related_view(WEBKIT_WEB_VIEW(first))
                            : webkit_web_view_new_with_settings(settings);
    if (!first) first = view;
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><p>floor</p>", NULL);
    gtk_widget_show_all(window);
  }
  const char* seconds = getenv("VX_FLOOR_REPORT_SECONDS");
  g_timeout_add_seconds(seconds && atoi(seconds) > 0 ? (guint)atoi(seconds) : 5, report, NULL);
  gtk_main();
  return 0;
}
