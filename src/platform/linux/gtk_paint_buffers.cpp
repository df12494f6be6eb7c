// Giving back cairo's X shared-memory upload segments once the windows have stopped drawing (see
// gtk_paint_buffers.hpp).
#include "platform/linux/gtk_paint_buffers.hpp"

#include "core/idle_memory.hpp"

namespace vorbellix::platform::linux_impl {

namespace {

// The drawing watched by release_paint_buffers_when_quiet. Main thread only.
struct PaintQuietWatch {
  gint64 last_draw_us = 0;
  gint64 quiet_us = 0;
  guint timer = 0;
  GdkDisplay* display = nullptr;
  int releases = 0;
};

PaintQuietWatch& paint_quiet_watch() {
  static PaintQuietWatch watch;
  return watch;
}

gboolean on_paint_quiet_timer(gpointer) {
  auto& watch = paint_quiet_watch();
  watch.timer = 0;
  const gint64 since = g_get_monotonic_time() - watch.last_draw_us;
  if (since < watch.quiet_us) {
    // Drawn again meanwhile: look once more when the quiet would be over.
    watch.timer = g_timeout_add(static_cast<guint>((watch.quiet_us - since) / 1000 + 1), on_paint_quiet_timer, nullptr);
    return G_SOURCE_REMOVE;
  }
  if (watch.display) {
    release_paint_buffers(watch.display);
    ++watch.releases;
  }
  // A quiet after drawing is the end of a burst of use (a dictation, a visit to a window): what the
  // burst left in caches and free heap pages goes back too.
  core::idle_memory::release();
  return G_SOURCE_REMOVE;
}

gboolean on_watched_draw(GtkWidget* widget, cairo_t*, gpointer) {
  auto& watch = paint_quiet_watch();
  watch.last_draw_us = g_get_monotonic_time();
  watch.display = gtk_widget_get_display(widget);
  if (!watch.timer) {
    watch.timer = g_timeout_add(static_cast<guint>(watch.quiet_us / 1000), on_paint_quiet_timer, nullptr);
  }
  return FALSE;  // the window draws as before
}

}  // namespace

void release_paint_buffers_when_quiet(GtkWidget* window, std::chrono::milliseconds quiet) {
  paint_quiet_watch().quiet_us = std::chrono::duration_cast<std::chrono::microseconds>(quiet).count();
  g_signal_connect_after(window, "draw", G_CALLBACK(on_watched_draw), nullptr);
}

void release_paint_buffers(GdkDisplay* display) {
  if (!display) return;
  // cairo frees a segment whose images are all gone only when it makes or finishes another shared
  // image, and it counts an image as gone once the server has read it. So: let the server catch up
  // (one round trip), then make and finish a small shared image of the display, which frees every
  // wholly unused segment. Where cairo uploads through no shared memory (Wayland, a server without the
  // extension), the small image is an ordinary one and nothing else happens.
  gdk_display_sync(display);
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  cairo_surface_t* probe = gdk_window_create_similar_image_surface(root, CAIRO_FORMAT_ARGB32, 64, 64, 1);
  if (probe) cairo_surface_destroy(probe);
}

int paint_buffer_releases() { return paint_quiet_watch().releases; }

}  // namespace vorbellix::platform::linux_impl
