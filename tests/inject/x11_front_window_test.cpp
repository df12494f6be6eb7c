// The focused window's title on a private X server, as a dictation reads it at the press of its
// shortcut to choose a mode by window title: the window system's title, also while the shortcut's
// holder grabs the keyboard, and for programs that have no accessibility tree at all.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/main_loop.hpp"
#include "fakes/x_server.hpp"
#include "inject/ax.hpp"
#include "platform/linux/x11_desktop.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vorbellix::inject {
namespace {

struct Titles {
  std::optional<std::string> net_wm_name;  // UTF-8
  std::optional<std::string> wm_name;      // Latin-1 bytes
};

// A plain Xlib window with the input focus, named as `titles` says.
class FocusedWindow {
 public:
  explicit FocusedWindow(const Titles& titles) : d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 200, 100, 0, 0, 0);
    XClassHint hint{const_cast<char*>("notes"), const_cast<char*>("Notes")};
    XSetClassHint(d_, w_, &hint);
    if (titles.net_wm_name) {
      XChangeProperty(d_, w_, XInternAtom(d_, "_NET_WM_NAME", False), XInternAtom(d_, "UTF8_STRING", False), 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(titles.net_wm_name->data()),
                      static_cast<int>(titles.net_wm_name->size()));
    }
    if (titles.wm_name) {
      XChangeProperty(d_, w_, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(titles.wm_name->data()), static_cast<int>(titles.wm_name->size()));
    }
    XMapWindow(d_, w_);
    XSync(d_, False);
    // Without a window manager the window is viewable once the server answered the map.
    XWindowAttributes a{};
    for (int i = 0; i < 200 && XGetWindowAttributes(d_, w_, &a) && a.map_state != IsViewable; ++i) XSync(d_, False);
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  ~FocusedWindow() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

 private:
  Display* d_;
  Window w_ = 0;
};

// Another client's grab of the whole keyboard, as a held dictation shortcut makes.
class KeyboardGrab {
 public:
  KeyboardGrab() : d_(XOpenDisplay(nullptr)) {
    if (d_) grabbed_ = XGrabKeyboard(d_, DefaultRootWindow(d_), True, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    if (d_) XSync(d_, False);
  }
  ~KeyboardGrab() {
    if (d_) XCloseDisplay(d_);
  }
  bool grabbed() const { return grabbed_; }

 private:
  Display* d_;
  bool grabbed_ = false;
};

struct X11FrontWindow : ::testing::Test {
  void SetUp() override {
    if (server.failure()) GTEST_SKIP() << *server.failure();
    core::MainLoop::init();
  }
  testing::PrivateXServer server;
};

TEST_F(X11FrontWindow, TheTitleComesFromTheWindowSystem) {
  struct Row {
    const char* name;
    Titles titles;
    bool grabbed;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"the UTF-8 title", {"Report \u2014 draft.txt", "Report - draft.txt"}, false, "Report \u2014 draft.txt"},
      {"the same while another client grabs the keyboard", {"Report \u2014 draft.txt", std::nullopt}, true,
       "Report \u2014 draft.txt"},
      {"only the old Latin-1 name", {std::nullopt, "Caf\xe9 menu"}, false, "Caf\u00e9 menu"},
      {"an empty UTF-8 title gives way to the old name", {"", "Inbox"}, false, "Inbox"},
      {"no title at all", {std::nullopt, std::nullopt}, false, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FocusedWindow window(r.titles);
    ASSERT_TRUE(window.ok());
    std::optional<KeyboardGrab> grab;
    if (r.grabbed) {
      grab.emplace();
      ASSERT_TRUE(grab->grabbed());
    }
    auto desktop = platform::linux_x11::make_linux_desktop();
    ASSERT_TRUE(desktop) << desktop.error().message();
    const auto front = desktop->workspace->frontmost();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->bundle_id, "notes");
    EXPECT_EQ(ax::focused_window_title(*desktop), r.expected);
  }
}

}  // namespace
}  // namespace vorbellix::inject
