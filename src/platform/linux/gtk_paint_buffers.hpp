#pragma once
// The X shared memory that cairo keeps for uploading windows' pixels, given back once the windows
// have stopped drawing. Main thread only (GTK's).
//
// On X11, cairo hands every large image it puts on a window (a web view's whole page after a load or
// an exposure) to the server through a segment of shared memory. It makes each segment eight times
// the largest such image and keeps it, and every page of it that was ever written, until the next
// upload finds it wholly free: for a window of 1344 x 840, 4 to 9 MiB stay resident at idle, half
// counted in this process and half in the X server. Once no window has drawn for `quiet`, the free
// segments are detached; the next upload makes a new one (a few system calls and fresh zero pages).
// The same quiet ends a burst of use, so the program's idle releases run then too
// (core/idle_memory.hpp).
//   release_paint_buffers_when_quiet(window);   // for each top-level window, once
#include <gtk/gtk.h>

#include <chrono>

namespace vorbellix::platform::linux_impl {

inline constexpr std::chrono::milliseconds kPaintQuiet{3000};

// Watches the window's drawing; after `quiet` without a draw of any watched window, gives back
// cairo's free upload segments of its display and runs core::idle_memory::release(). One quiet holds for all watched windows: the last given.
void release_paint_buffers_when_quiet(GtkWidget* window, std::chrono::milliseconds quiet = kPaintQuiet);

// Gives back the display's upload segments that no image uses now (on X11; elsewhere nothing).
void release_paint_buffers(GdkDisplay* display);
// How many times the watch has given them back, for tests.
int paint_buffer_releases();

}  // namespace vorbellix::platform::linux_impl
