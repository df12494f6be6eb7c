// The X11 keyboard tap against a private X server: grabs, raw events, XTest input and a client
// window that has the focus.
#include "platform/linux/x11_key_tap.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes/x_server.hpp"
#include "hotkey/keyhook.hpp"
#include "hotkey/manager.hpp"
#include "hotkey/recording_sink.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/XF86keysym.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vorbellix::hotkey {
namespace {

using namespace std::chrono_literals;
namespace x11 = platform::linux_x11;

TEST(X11KeyTap, KeysymsLandOnTheKeysOfTheTables) {
  struct Row {
    const char* name;
    KeySym keysym;
    std::optional<Key> key;
  };
  const std::vector<Row> rows = {
      {"letter", XK_q, Key::Q},           {"digit", XK_5, Key::Num5},
      {"space", XK_space, Key::Space},    {"backspace is delete", XK_BackSpace, Key::Delete},
      {"delete is forward delete", XK_Delete, Key::ForwardDelete},
      {"page down", XK_Next, Key::PageDown}, {"f19", XK_F19, Key::F19},
      {"keypad 7 with numlock off", XK_KP_Home, Key::Keypad7}, {"keypad 7", XK_KP_7, Key::Keypad7},
      {"keypad enter", XK_KP_Enter, Key::KeypadEnter}, {"menu", XK_Menu, Key::ContextMenu},
      {"caps lock", XK_Caps_Lock, Key::CapsLock}, {"grave", XK_grave, Key::Grave},
      {"a modifier is no key", XK_Super_L, std::nullopt}, {"a media key has no code", XF86XK_AudioPlay, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto code = x11::keycode_for_keysym(row.keysym);
    EXPECT_EQ(code ? keyhook::key_from_keycode(*code) : std::nullopt, row.key);
  }
  EXPECT_EQ(x11::keycode_for_keysym(XK_Super_R), 54);
  EXPECT_EQ(x11::keycode_for_keysym(XK_Control_L), 59);
  EXPECT_EQ(x11::keycode_for_keysym(XK_ISO_Level3_Shift), 61);
  EXPECT_EQ(x11::button_for_x_button(2), 2);
  EXPECT_EQ(x11::button_for_x_button(9), 4);
  EXPECT_EQ(x11::button_for_x_button(4), std::nullopt);  // the wheel
}

int g_last_error = 0;
int record_error(Display*, XErrorEvent* e) {
  g_last_error = e->error_code;
  return 0;
}

// True once another client can no longer grab the combination: the tap holds it.
bool held_by_someone(Display* d, KeyCode kc, unsigned mods) {
  g_last_error = 0;
  XGrabKey(d, kc, mods, DefaultRootWindow(d), True, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  if (g_last_error == BadAccess) return true;
  XUngrabKey(d, kc, mods, DefaultRootWindow(d));
  XSync(d, False);
  return false;
}

TEST(X11KeyTap, ABoundCombinationFiresAndNeverReachesTheFocusedWindow) {
  vorbellix::testing::PrivateXServer server;
  if (server.failure()) GTEST_SKIP() << *server.failure();
  XSetErrorHandler(record_error);

  Display* client = XOpenDisplay(nullptr);
  ASSERT_NE(client, nullptr);
  const Window w = XCreateSimpleWindow(client, DefaultRootWindow(client), 0, 0, 200, 100, 0, 0, 0);
  XSelectInput(client, w, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapWindow(client, w);
  for (XEvent e;;) {
    XNextEvent(client, &e);
    if (e.type == MapNotify) break;
  }
  XSetInputFocus(client, w, RevertToParent, CurrentTime);
  XSync(client, False);

  auto sink = std::make_shared<testing::RecordingSink>();
  core::threads::Workers workers;
  auto started = start_service(ServiceOptions{x11::make_x11_key_tap(), sink, 120ms, nullptr}, 5000ms, workers);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(manager::bind(**started, HotkeyAction::Kind::PushToTalk, "Ctrl+Shift+Space"));

  Display* probe = XOpenDisplay(nullptr);
  ASSERT_NE(probe, nullptr);
  const KeyCode space = XKeysymToKeycode(probe, XK_space);
  const KeyCode ctrl = XKeysymToKeycode(probe, XK_Control_L);
  const KeyCode shift = XKeysymToKeycode(probe, XK_Shift_L);
  const KeyCode a = XKeysymToKeycode(probe, XK_a);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!held_by_someone(probe, space, ControlMask | ShiftMask) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(held_by_someone(probe, space, ControlMask | ShiftMask | LockMask)) << "Lock variants are grabbed";

  for (const auto& [kc, press] : std::vector<std::pair<KeyCode, bool>>{
           {ctrl, true}, {shift, true}, {space, true}, {space, false}, {shift, false}, {ctrl, false},
           {a, true}, {a, false}}) {
    XTestFakeKeyEvent(probe, kc, press ? True : False, CurrentTime);
  }
  XSync(probe, False);

  EXPECT_EQ(sink->wait_for(2), (std::vector<std::string>{"post begin_dictation", "post stop_dictation"}));

  bool saw_a = false;
  bool saw_space_press = false;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!saw_a && std::chrono::steady_clock::now() < until) {
    while (XPending(client) > 0) {
      XEvent e;
      XNextEvent(client, &e);
      if (e.type != KeyPress) continue;
      if (e.xkey.keycode == a) saw_a = true;
      if (e.xkey.keycode == space) saw_space_press = true;
    }
    if (!saw_a) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(saw_a) << "an unbound key reaches the focused window";
  EXPECT_FALSE(saw_space_press) << "the bound combination is held back";
  EXPECT_EQ(sink->calls().size(), 2u) << "the unbound key fires nothing";

  started->reset();
  XCloseDisplay(probe);
  XCloseDisplay(client);
}

}  // namespace
}  // namespace vorbellix::hotkey
