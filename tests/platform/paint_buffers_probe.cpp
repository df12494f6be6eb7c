// Under Xvfb: the X shared memory that cairo takes for putting a large image on a window is given back
// once the window has stopped drawing, and the window draws as before afterwards (a new segment is made
// for the next upload and given back again). Each quiet also runs the program's idle releases. Exit
// code 0 when all hold.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "core/idle_memory.hpp"
#include "platform/linux/gtk_paint_buffers.hpp"

namespace {

using vorbellix::platform::linux_impl::paint_buffer_releases;
using vorbellix::platform::linux_impl::release_paint_buffers_when_quiet;

constexpr int kProbeWidth = 1200;
constexpr int kProbeHeight = 800;

struct PaintProbe {
  cairo_surface_t* picture = nullptr;
  int draws = 0;
};

// The resident KiB of the process's System V shared memory (cairo's upload segments).
long shared_upload_kib() {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool in_segment = false;
  long kib = 0;
  while (std::getline(smaps, line)) {
    if (line.empty()) continue;
    const auto space = line.find(' ');
    const std::string head = line.substr(0, space);
    if (head.find('-') != std::string::npos && head.back() != ':') {
      in_segment = line.find("/SYSV") != std::string::npos;
    } else if (in_segment && head == "Rss:") {
      kib += std::stol(line.substr(space));
    }
  }
  return kib;
}

gboolean on_probe_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* probe = static_cast<PaintProbe*>(data);
  // A whole-window image filled in, as a web view puts its page on the window.
  cairo_set_source_surface(cr, probe->picture, 0, 0);
  cairo_rectangle(cr, 0, 0, kProbeWidth, kProbeHeight);
  cairo_fill(cr);
  ++probe->draws;
  return TRUE;
}

// Runs the loop until `done` holds, within a generous limit.
bool wait_for_paint_state(const std::function<bool()>& done) {
  const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < limit) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  g_source_remove(tick);
  return held;
}

bool report_paint_check(bool held, const char* what) {
  std::fprintf(stderr, "%s %s (shared upload memory %ld KiB, %d release(s))\n", held ? "ok:" : "FAILED:", what,
               shared_upload_kib(), paint_buffer_releases());
  return held;
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "FAILED: no display\n");
    return 1;
  }
  PaintProbe probe;
  probe.picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kProbeWidth, kProbeHeight);
  cairo_t* fill = cairo_create(probe.picture);
  cairo_set_source_rgb(fill, 0.2, 0.4, 0.6);
  cairo_paint(fill);
  cairo_destroy(fill);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), kProbeWidth, kProbeHeight);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  g_signal_connect(area, "draw", G_CALLBACK(on_probe_draw), &probe);
  release_paint_buffers_when_quiet(window, std::chrono::milliseconds(300));
  static std::atomic<int> idle_releases{0};
  vorbellix::core::idle_memory::on_release([] { ++idle_releases; });
  gtk_widget_show_all(window);

  bool ok = report_paint_check(wait_for_paint_state([&] { return probe.draws > 0 && shared_upload_kib() >= 1024; }),
                  "the first picture went to the server through shared memory");
  ok = ok && report_paint_check(wait_for_paint_state([&] { return paint_buffer_releases() >= 1 && shared_upload_kib() < 256; }),
                   "the shared memory is given back once the window stops drawing");
  const int drawn = probe.draws;
  gtk_widget_queue_draw(area);
  ok = ok && report_paint_check(wait_for_paint_state([&] { return probe.draws > drawn && shared_upload_kib() >= 1024; }),
                   "the window draws again afterwards, through a new segment");
  ok = ok && report_paint_check(wait_for_paint_state([&] { return paint_buffer_releases() >= 2 && shared_upload_kib() < 256; }),
                   "and gives that one back too");
  ok = ok && report_paint_check(idle_releases.load() == paint_buffer_releases(), "each quiet ran the idle releases");
  gtk_widget_destroy(window);
  cairo_surface_destroy(probe.picture);
  return ok ? 0 : 1;
}
