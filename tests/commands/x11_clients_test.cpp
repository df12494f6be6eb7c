// The running applications as the window manager lists them, on a private X server: windows made
// here stand in for other programs' clients, and the root window's client list names them.
#include <gtest/gtest.h>
#include <unistd.h>

#include "commands/applications.hpp"
#include "fakes/temp_home.hpp"
#include "fakes/x_server.hpp"
#include "platform/linux/x11_desktop.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vorbellix::commands::applications {
namespace {

class FakeClients {
 public:
  FakeClients() : dpy_(XOpenDisplay(nullptr)) {}
  ~FakeClients() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool open() const { return dpy_ != nullptr; }

  // A top-level window with a WM_CLASS and this process's id; `type` names its window type.
  Window client(const char* instance, const char* klass, const char* type = "_NET_WM_WINDOW_TYPE_NORMAL") {
    Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 10, 10, 0, 0, 0);
    if (instance) {
      XClassHint hint{const_cast<char*>(instance), const_cast<char*>(klass)};
      XSetClassHint(dpy_, w, &hint);
    }
    unsigned long pid = static_cast<unsigned long>(::getpid());
    XChangeProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    if (type) {
      Atom t = XInternAtom(dpy_, type, False);
      XChangeProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&t), 1);
    }
    listed_.push_back(w);
    return w;
  }

  // What a window manager would publish.
  void publish() {
    XChangeProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_CLIENT_LIST", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(listed_.data()), static_cast<int>(listed_.size()));
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
  std::vector<Window> listed_;
};

TEST(WindowManagerClients, NormalWindowsWithAClassAreListedInOrder) {
  vorbellix::testing::PrivateXServer x;
  if (x.failure()) GTEST_SKIP() << *x.failure();
  FakeClients clients;
  ASSERT_TRUE(clients.open());
  clients.client("gimp-2.10", "Gimp-2.10");
  clients.client("panel", "Panel", "_NET_WM_WINDOW_TYPE_DOCK");
  clients.client(nullptr, nullptr);
  clients.client("nautilus", "org.gnome.Nautilus", nullptr);
  clients.publish();

  const auto running = platform::linux_x11::ewmh_running_clients();
  char comm[64] = {};
  FILE* f = std::fopen("/proc/self/comm", "r");
  ASSERT_TRUE(f);
  ASSERT_TRUE(std::fgets(comm, sizeof comm, f));
  std::fclose(f);
  std::string exe(comm);
  if (!exe.empty() && exe.back() == '\n') exe.pop_back();
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[0].bundle_id, platform::linux_x11::app_id_for("gimp-2.10", "Gimp-2.10", exe));
  EXPECT_EQ(running[0].name, "Gimp-2.10");
  EXPECT_EQ(running[1].bundle_id, platform::linux_x11::app_id_for("nautilus", "org.gnome.Nautilus", exe));
  EXPECT_EQ(running[1].name, "org.gnome.Nautilus");

  // An installed entry of a running client's id is listed once, with the entry's name.
  vorbellix::testing::TempHome home;
  vorbellix::testing::write_text(home.root() / "apps" / (*running[1].bundle_id + ".desktop"),
                                 "[Desktop Entry]\nName=Files\n");
  AppSources sources{{home.root() / "apps"}, [&] {
                       std::vector<RunningClient> out;
                       for (const auto& r : running) out.push_back({*r.bundle_id, r.name.value_or("")});
                       return out;
                     }};
  const auto apps = installed_apps(sources);
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0], (InstalledApp{*running[1].bundle_id, "Files"}));
  EXPECT_EQ(apps[1], (InstalledApp{*running[0].bundle_id, "Gimp-2.10"}));
}

TEST(WindowManagerClients, NoDisplayListsNothing) {
  const char* saved = std::getenv("DISPLAY");
  const std::string keep = saved ? saved : "";
  ::setenv("DISPLAY", ":9999", 1);
  EXPECT_TRUE(platform::linux_x11::ewmh_running_clients().empty());
  if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
  else ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace vorbellix::commands::applications
