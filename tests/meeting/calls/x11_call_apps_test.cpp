// Call detection's desktop on a private X server and a private PulseAudio: a window titled like a
// meeting tab, with this process's id, whose child records from that server, is reported as a call.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "fakes/private_pulse.hpp"
#include "fakes/temp_home.hpp"
#include "fakes/wait.hpp"
#include "fakes/x_server.hpp"
#include "meeting/calls/detect.hpp"
#include "platform/linux/x11_desktop.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace vorbellix::platform::linux_x11::calls_test {
namespace {

namespace fs = std::filesystem;

// A window as a browser shows a meeting tab, listed in the root's client list.
Window meeting_tab_window(Display* dpy, const char* title) {
  Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
  XClassHint hint{const_cast<char*>("chromium"), const_cast<char*>("Chromium")};
  XSetClassHint(dpy, w, &hint);
  unsigned long pid = static_cast<unsigned long>(::getpid());
  XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
  XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), XInternAtom(dpy, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title), static_cast<int>(std::strlen(title)));
  XChangeProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_CLIENT_LIST", False), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&w), 1);
  XSync(dpy, False);
  return w;
}

TEST(X11CallDesktop, ARecordingChildOfAMeetingTabWindowIsACall) {
  vorbellix::testing::PrivateXServer x;
  if (x.failure()) GTEST_SKIP() << *x.failure();
  vorbellix::testing::PrivatePulse pulse([](const fs::path&) { return std::vector<std::string>{"module-null-source source_name=vx_mic"}; });
  if (!pulse.ready()) GTEST_SKIP() << "pulseaudio could not start here";
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  meeting_tab_window(dpy, "Meet - abc-defg-hij - Google Chrome");

  // The recorder under the name of the browser's own process.
  vorbellix::testing::TempHome home;
  const fs::path recorder = home.app_dir() / "chromium";
  fs::create_directories(recorder.parent_path());
  fs::copy_file("/usr/bin/pacat", recorder, fs::copy_options::overwrite_existing);
  const std::string server = pulse.server(), out = (home.app_dir() / "rec.raw").string();
  const char* argv[] = {recorder.c_str(), "-r", "-d", "vx_mic", "-s", server.c_str(), out.c_str(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, recorder.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);

  auto apps = make_x11_call_apps(server);
  meeting::calls::detect::CallWatch calls;
  calls.install_call_system([apps] {
    meeting::calls::detect::CallSystem system;
    system.apps = apps;
    return system;
  });
  std::optional<meeting::calls::detect::DetectedCall> found;
  (void)vorbellix::testing::poll_until(std::chrono::seconds(30), [&] { return (found = meeting::calls::detect::scan_windows(calls.call_system())).has_value(); },
                                       std::chrono::milliseconds(50));
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  XCloseDisplay(dpy);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->platform, meeting::calls::CallPlatform::GoogleMeet);
  EXPECT_EQ(found->meeting_code, "abc-defg-hij");
  EXPECT_EQ(found->pid, ::getpid());
  EXPECT_EQ(found->bundle_id, "org.chromium.chromium");
}

}  // namespace
}  // namespace vorbellix::platform::linux_x11::calls_test
