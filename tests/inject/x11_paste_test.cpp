// A paste through XTest on a private X server: the text lands in a test window that pastes on
// Ctrl+V like any X application, and the clipboard the user had before comes back afterwards.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/json.hpp"
#include "core/main_loop.hpp"
#include "fakes/x_server.hpp"
#include "inject/injectors.hpp"
#include "inject/keycode.hpp"
#include "platform/linux/atspi_accessibility.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/linux/x11_pasteboard.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace vorbellix::inject {
namespace {

using namespace std::chrono_literals;

// A window with the input focus that pastes the CLIPBOARD when it sees Ctrl+V.
class PasteTarget {
 public:
  PasteTarget() {
    thread_ = std::thread([this] { run(); });
    ready_.get_future().wait_for(10s);
  }
  ~PasteTarget() {
    stop_ = true;
    thread_.join();
  }
  // The text the window pasted, once it did.
  std::optional<std::string> pasted(std::chrono::milliseconds limit) {
    auto f = pasted_.get_future();
    if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

 private:
  void run() {
    Display* d = XOpenDisplay(nullptr);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
    XClassHint hint{const_cast<char*>("gedit"), const_cast<char*>("Gedit")};
    XSetClassHint(d, w, &hint);
    XSelectInput(d, w, KeyPressMask | StructureNotifyMask);
    XMapWindow(d, w);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom into = XInternAtom(d, "PASTED", False);
    bool done = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!stop_ && !done && std::chrono::steady_clock::now() < deadline) {
      if (XPending(d) == 0) {
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MapNotify) {
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
        XSync(d, False);
        ready_.set_value();
      } else if (e.type == MappingNotify) {
        XRefreshKeyboardMapping(&e.xmapping);
      } else if (e.type == KeyPress) {
        if (XLookupKeysym(&e.xkey, 0) == XK_v && (e.xkey.state & ControlMask)) {
          XConvertSelection(d, clipboard, utf8, into, w, e.xkey.time);
        }
      } else if (e.type == SelectionNotify) {
        std::string text;
        if (e.xselection.property) {
          Atom type = 0;
          int format = 0;
          unsigned long n = 0, after = 0;
          unsigned char* data = nullptr;
          XGetWindowProperty(d, w, into, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after, &data);
          if (data) {
            text.assign(reinterpret_cast<char*>(data), n);
            XFree(data);
          }
        }
        pasted_.set_value(text);
        done = true;
      }
    }
    XCloseDisplay(d);
  }

  std::promise<void> ready_;
  std::promise<std::string> pasted_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct X11Paste : ::testing::Test {
  void SetUp() override {
    if (server.failure()) GTEST_SKIP() << *server.failure();
    core::MainLoop::init();
  }
  testing::PrivateXServer server;
};

TEST_F(X11Paste, TheTextLandsAndThePreviousClipboardComesBack) {
  // Another application owns the clipboard with the user's text.
  auto previous_owner = platform::linux_x11::make_x11_pasteboard();
  ASSERT_TRUE(previous_owner) << previous_owner.error().message();
  ASSERT_TRUE((*previous_owner)->write_text("what the user copied"));

  auto desktop = platform::linux_x11::make_linux_desktop();
  ASSERT_TRUE(desktop) << desktop.error().message();
  PasteTarget target;
  const auto front = desktop->workspace->frontmost();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->bundle_id, "gedit");

  OwnedSlots slots;
  auto state = slots.state(*desktop);
  settings::Settings settings;
  settings.injection.paste_delay_ms = 300;  // the window has asked for the text well before this
  ASSERT_TRUE(inject_with_fallback(state, InjectionStrategy::Clipboard, "dictated text", settings));
  EXPECT_EQ(target.pasted(5s), "dictated text ");
  EXPECT_EQ(desktop->pasteboard->read_text(), "what the user copied");
  EXPECT_EQ((*previous_owner)->read_text(), "what the user copied");
}

TEST_F(X11Paste, TheChordFindsVOnAnotherLayout) {
  // Swap the keys of "v" and the full stop, as Dvorak places them.
  Display* d = XOpenDisplay(nullptr);
  const unsigned v_key = *platform::linux_x11::x_keycode_for_virtual(9);
  const unsigned stop_key = *platform::linux_x11::x_keycode_for_virtual(47);
  KeySym v_row[2] = {XK_period, XK_greater};
  KeySym stop_row[2] = {XK_v, XK_V};
  XChangeKeyboardMapping(d, static_cast<int>(v_key), 2, v_row, 1);
  XChangeKeyboardMapping(d, static_cast<int>(stop_key), 2, stop_row, 1);
  XSync(d, False);
  XCloseDisplay(d);

  auto desktop = platform::linux_x11::make_linux_desktop();
  ASSERT_TRUE(desktop);
  EXPECT_EQ(keycode::v_keycode(*desktop->layout, u'v'), 47);
  PasteTarget target;
  OwnedSlots slots;
  auto state = slots.state(*desktop);
  settings::Settings settings;
  settings.injection.restore_clipboard = false;
  ASSERT_TRUE(inject_with_fallback(state, InjectionStrategy::Clipboard, "on dvorak", settings));
  EXPECT_EQ(target.pasted(5s), "on dvorak ");
}

TEST_F(X11Paste, TheClipboardCountsForeignWritesAndServesEveryFlavour) {
  auto ours = platform::linux_x11::make_x11_pasteboard();
  auto theirs = platform::linux_x11::make_x11_pasteboard();
  ASSERT_TRUE(ours && theirs);
  const platform::PasteboardItem item{{{std::string(platform::kPlainTextType), "- a\n- b"},
                                       {std::string(platform::kHtmlType), "<ul><li>a</li><li>b</li></ul>"}}};
  ASSERT_TRUE((*ours)->write({item}));
  const long mine = (*ours)->change_count();
  EXPECT_EQ((*ours)->change_count(), mine);  // reading changes nothing
  const auto seen = (*theirs)->items();
  ASSERT_EQ(seen.size(), 1u);
  bool html = false;
  for (const auto& [type, data] : seen[0].flavours) html = html || (type == platform::kHtmlType && data == item.flavours[1].second);
  EXPECT_TRUE(html);
  EXPECT_EQ((*theirs)->read_text(), "- a\n- b");

  ASSERT_TRUE((*theirs)->write_text("theirs"));
  EXPECT_GT((*ours)->change_count(), mine);
  EXPECT_EQ((*ours)->read_text(), "theirs");

  ASSERT_TRUE((*ours)->write({}));  // emptied: nobody owns it
  EXPECT_EQ((*theirs)->items(), std::vector<platform::PasteboardItem>{});
}

TEST(LinuxDesktopTables, AppIdsAndLayouts) {
  using platform::linux_x11::app_id_for;
  EXPECT_EQ(app_id_for("code", "Code", "code"), "com.microsoft.vscode");
  EXPECT_EQ(app_id_for("gnome-terminal-server", "Gnome-terminal", ""), "com.apple.terminal");
  EXPECT_EQ(app_id_for("", "", "firefox-esr"), "org.mozilla.firefox");
  EXPECT_EQ(app_id_for("gedit", "Gedit", "gedit"), "gedit");
  EXPECT_TRUE(keycode::is_terminal(app_id_for("kitty", "kitty", "")));
  EXPECT_EQ(platform::linux_x11::language_for_layout("us"), "en");
  EXPECT_EQ(platform::linux_x11::language_for_layout("de"), "de");
  EXPECT_EQ(platform::linux_x11::language_for_layout("latam"), "es");
  EXPECT_EQ(platform::linux_x11::x_keycode_for_virtual(9), 55u);
  EXPECT_EQ(platform::linux_x11::x_keycode_for_virtual(36), 36u);

  using platform::linux_atspi::role_name;
  EXPECT_EQ(role_name("password text", false), "AXSecureTextField");
  EXPECT_EQ(role_name("entry", false), "AXTextField");
  EXPECT_EQ(role_name("entry", true), "AXTextArea");
  EXPECT_EQ(role_name("document web", false), "AXWebArea");
  EXPECT_EQ(role_name("page tab", false), "AXRadioButton");
  EXPECT_EQ(role_name("tool bar", false), "AXToolBar");
}

}  // namespace
}  // namespace vorbellix::inject
