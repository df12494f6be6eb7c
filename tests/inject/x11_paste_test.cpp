// A paste through XTest on a private X server: the text lands in a test window that pastes on
// Ctrl+V like any X application, and the clipboard the user had before comes back only once the
// window has taken the text. Windows that ask late, never ask or take a large text in pieces, a
// slow clipboard owner, a clipboard manager and a modifier the user still holds.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <future>
#include <mutex>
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
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

namespace vorbellix::inject {
namespace {

using namespace std::chrono_literals;

// Another X client on a thread of its own: `open` sets it up on its connection, then every
// event goes to `on_event` and `tick` runs between events, until the client is destroyed.
class XClient {
 public:
  virtual ~XClient() { stop(); }

 protected:
  // Every derived client calls it first in its destructor: the thread uses its members.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Starts the thread and waits until `open` has run.
  void start() {
    std::promise<void> ready;
    thread_ = std::thread([this, &ready] {
      Display* d = XOpenDisplay(nullptr);
      open(d);
      XSync(d, False);
      ready.set_value();
      while (!stop_) {
        tick(d);
        if (XPending(d) == 0) {
          pollfd p{ConnectionNumber(d), POLLIN, 0};
          ::poll(&p, 1, 10);
          continue;
        }
        XEvent e;
        XNextEvent(d, &e);
        on_event(d, e);
      }
      XCloseDisplay(d);
    });
    ready.get_future().wait_for(10s);
  }
  virtual void open(Display* d) = 0;
  virtual void on_event(Display* d, XEvent& e) = 0;
  virtual void tick(Display*) {}

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// How a test window takes a paste.
struct TargetOptions {
  std::chrono::milliseconds asks_after{0};  // between the chord and its request for the text
  bool takes_paste = true;                  // false: a window that takes nothing (or is gone)
};

// A window with the input focus that pastes the CLIPBOARD when it sees Ctrl+V and no other
// modifier, as X applications do (Ctrl+Alt+V is another shortcut), taking a large text in pieces.
class PasteTarget final : public XClient {
 public:
  explicit PasteTarget(TargetOptions options = {}) : options_(options) {
    start();
    focused_.get_future().wait_for(10s);
  }
  ~PasteTarget() override { stop(); }
  // The text the window pasted, once it did.
  std::optional<std::string> pasted(std::chrono::milliseconds limit) {
    auto f = pasted_.get_future();
    if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return f.get();
  }
  // The V presses the window received, with their modifiers ("Ctrl+V", "Ctrl+Alt+V").
  std::vector<std::string> chords() {
    std::lock_guard lock(m_);
    return chords_;
  }

 private:
  static std::string chord_name(unsigned state) {
    std::string out;
    const std::pair<unsigned, const char*> names[] = {
        {ControlMask, "Ctrl"}, {ShiftMask, "Shift"}, {Mod1Mask, "Alt"}, {Mod4Mask, "Super"}};
    for (const auto& [mask, name] : names) {
      if (state & mask) out += std::string(name) + "+";
    }
    return out + "V";
  }

  void open(Display* d) override {
    w_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
    XClassHint hint{const_cast<char*>("gedit"), const_cast<char*>("Gedit")};
    XSetClassHint(d, w_, &hint);
    XSelectInput(d, w_, KeyPressMask | StructureNotifyMask | PropertyChangeMask);
    XMapWindow(d, w_);
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    utf8_ = XInternAtom(d, "UTF8_STRING", False);
    incr_ = XInternAtom(d, "INCR", False);
    into_ = XInternAtom(d, "PASTED", False);
  }

  void tick(Display* d) override {
    if (!ask_ || std::chrono::steady_clock::now() < ask_->first) return;
    XConvertSelection(d, clipboard_, utf8_, into_, w_, ask_->second);
    XFlush(d);
    ask_.reset();
  }

  // Reads and deletes the property; deleting asks the owner for the next piece.
  std::string take(Display* d, Atom* type) {
    unsigned long n = 0, after = 0;
    int format = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, w_, into_, 0, 1 << 24, True, AnyPropertyType, type, &format, &n, &after, &data);
    std::string got;
    if (data) {
      got.assign(reinterpret_cast<char*>(data), *type == incr_ ? 0 : n);
      XFree(data);
    }
    return got;
  }

  void finish(std::string text) {
    if (done_) return;
    done_ = true;
    pasted_.set_value(std::move(text));
  }

  void on_event(Display* d, XEvent& e) override {
    if (e.type == MapNotify) {
      XSetInputFocus(d, w_, RevertToParent, CurrentTime);
      XSync(d, False);
      focused_.set_value();
    } else if (e.type == MappingNotify) {
      XRefreshKeyboardMapping(&e.xmapping);
    } else if (e.type == KeyPress && XLookupKeysym(&e.xkey, 0) == XK_v) {
      {
        std::lock_guard lock(m_);
        chords_.push_back(chord_name(e.xkey.state));
      }
      const unsigned mods = e.xkey.state & (ControlMask | ShiftMask | Mod1Mask | Mod4Mask | Mod5Mask);
      if (mods == ControlMask && options_.takes_paste) {
        ask_ = {std::chrono::steady_clock::now() + options_.asks_after, e.xkey.time};
      }
    } else if (e.type == SelectionNotify) {
      if (!e.xselection.property) return finish("");
      Atom type = 0;
      text_ = take(d, &type);
      in_pieces_ = type == incr_;
      if (!in_pieces_) finish(text_);
    } else if (e.type == PropertyNotify && in_pieces_ && e.xproperty.atom == into_ &&
               e.xproperty.state == PropertyNewValue) {
      Atom type = 0;
      const std::string piece = take(d, &type);
      if (piece.empty()) return finish(text_);
      text_ += piece;
    }
  }

  TargetOptions options_;
  Window w_ = 0;
  Atom clipboard_ = 0, utf8_ = 0, incr_ = 0, into_ = 0;
  std::optional<std::pair<std::chrono::steady_clock::time_point, Time>> ask_;  // when, and the key's time
  bool in_pieces_ = false;
  std::string text_;
  bool done_ = false;
  std::promise<void> focused_;
  std::promise<std::string> pasted_;
  std::mutex m_;
  std::vector<std::string> chords_;
};

// Another application that owns the clipboard with the user's text among `flavours` flavours,
// and hands over each one only after `answer_after`.
class SlowOwner final : public XClient {
 public:
  SlowOwner(std::string text, int flavours, std::chrono::milliseconds answer_after)
      : text_(std::move(text)), flavours_(flavours), answer_after_(answer_after) {
    start();
  }
  ~SlowOwner() override { stop(); }

 private:
  void open(Display* d) override {
    // Its late answers may go to windows that are gone by then (BadWindow): not this test's matter.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    targets_ = XInternAtom(d, "TARGETS", False);
    utf8_ = XInternAtom(d, "UTF8_STRING", False);
    for (int i = 1; i < flavours_; ++i) {
      offered_.push_back(XInternAtom(d, ("image/x-kind-" + std::to_string(i)).c_str(), False));
    }
    offered_.push_back(utf8_);  // the text comes last in the list
    XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), w, CurrentTime);
  }

  void on_event(Display* d, XEvent& e) override {
    if (e.type != SelectionRequest) return;
    const XSelectionRequestEvent& req = e.xselectionrequest;
    std::this_thread::sleep_for(answer_after_);
    if (req.target == targets_) {
      XChangeProperty(d, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered_.data()), static_cast<int>(offered_.size()));
    } else {
      const std::string data = req.target == utf8_ ? text_ : std::string("pixels");
      XChangeProperty(d, req.requestor, req.property, req.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    }
    XEvent answer{};
    answer.xselection = {SelectionNotify, 0, True, d, req.requestor, req.selection, req.target, req.property, req.time};
    XSendEvent(d, req.requestor, False, 0, &answer);
    XFlush(d);
  }

  std::string text_;
  int flavours_;
  std::chrono::milliseconds answer_after_;
  Atom targets_ = 0, utf8_ = 0;
  std::vector<Atom> offered_;
};

// A clipboard manager: fetches the text at every change of the clipboard's owner, at once.
class ClipboardManager final : public XClient {
 public:
  ClipboardManager() { start(); }
  ~ClipboardManager() override { stop(); }
  int fetched() const { return fetched_; }

 private:
  void open(Display* d) override {
    w_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    utf8_ = XInternAtom(d, "UTF8_STRING", False);
    into_ = XInternAtom(d, "KEPT", False);
    int error = 0;
    XFixesQueryExtension(d, &fixes_, &error);
    XFixesSelectSelectionInput(d, w_, clipboard_, XFixesSetSelectionOwnerNotifyMask);
  }

  void on_event(Display* d, XEvent& e) override {
    if (e.type == fixes_ + XFixesSelectionNotify) {
      const auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(e);
      if (n.owner) XConvertSelection(d, clipboard_, utf8_, into_, w_, n.selection_timestamp);
      XFlush(d);
    } else if (e.type == SelectionNotify) {
      if (e.xselection.property) ++fetched_;
      XDeleteProperty(d, w_, into_);
    }
  }

  Window w_ = 0;
  Atom clipboard_ = 0, utf8_ = 0, into_ = 0;
  int fixes_ = 0;
  std::atomic<int> fetched_{0};
};

// Holds a key down through XTest, as a user's finger would, until released.
class HeldKey {
 public:
  explicit HeldKey(KeySym sym) : d_(XOpenDisplay(nullptr)), key_(XKeysymToKeycode(d_, sym)) {
    XTestFakeKeyEvent(d_, key_, True, CurrentTime);
    XSync(d_, False);
  }
  ~HeldKey() {
    release();
    XCloseDisplay(d_);
  }
  void release() {
    if (!down_.exchange(false)) return;
    XTestFakeKeyEvent(d_, key_, False, CurrentTime);
    XSync(d_, False);
  }

 private:
  Display* d_;
  KeyCode key_;
  std::atomic<bool> down_{true};
};

struct X11Paste : ::testing::Test {
  void SetUp() override {
    if (server.failure()) GTEST_SKIP() << *server.failure();
    core::MainLoop::init();
  }
  // A clipboard paste on the desktop, with insertion slots of its own.
  static std::expected<void, std::string> paste(const platform::Desktop& desktop, const std::string& text,
                                                const settings::Settings& settings = {}) {
    OwnedSlots slots;
    auto state = slots.state(desktop);
    return inject_with_fallback(state, InjectionStrategy::Clipboard, text, settings);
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

TEST_F(X11Paste, TheEarlierClipboardComesBackOnlyOnceTheWindowTookTheText) {
  struct Row {
    const char* name;
    std::chrono::milliseconds asks_after;
    bool manager;
  };
  const Row rows[] = {
      {"a window that asks 300 ms after the chord", 300ms, false},
      {"a busy window that asks 2.5 s after the chord", 2500ms, false},
      {"a clipboard manager fetching at once does not count as the paste", 300ms, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto previous_owner = platform::linux_x11::make_x11_pasteboard();
    ASSERT_TRUE(previous_owner);
    ASSERT_TRUE((*previous_owner)->write_text("the user's password"));
    std::optional<ClipboardManager> manager;
    if (r.manager) manager.emplace();
    auto desktop = platform::linux_x11::make_linux_desktop();
    ASSERT_TRUE(desktop);
    PasteTarget target({r.asks_after, true});
    ASSERT_TRUE(paste(*desktop, "dictated text"));  // with the paste delay of 40 ms
    EXPECT_EQ(target.pasted(5s), "dictated text ");
    EXPECT_EQ(desktop->pasteboard->read_text(), "the user's password");
    if (manager) {
      EXPECT_GT(manager->fetched(), 0);
    }
  }
}

TEST_F(X11Paste, AWindowThatNeverTakesThePasteLeavesTheTextAndSaysSo) {
  auto previous_owner = platform::linux_x11::make_x11_pasteboard();
  ASSERT_TRUE((*previous_owner)->write_text("the user's password"));
  auto desktop = platform::linux_x11::make_linux_desktop();
  ASSERT_TRUE(desktop);
  PasteTarget target({0ms, false});
  const auto result = paste(*desktop, "dictated text");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the paste was never confirmed by the focused app: it did not take the text from the clipboard");
  EXPECT_EQ(target.chords(), std::vector<std::string>{"Ctrl+V"});
  EXPECT_EQ(desktop->pasteboard->read_text(), "dictated text ");
}

TEST_F(X11Paste, ACopyWhileThePasteWaitsEndsTheWait) {
  auto other = platform::linux_x11::make_x11_pasteboard();
  ASSERT_TRUE(other);
  auto desktop = platform::linux_x11::make_linux_desktop();
  ASSERT_TRUE(desktop);
  PasteTarget target({0ms, false});
  auto result = std::async(std::launch::async, [&] { return paste(*desktop, "dictated text"); });
  // The chord has arrived: the paste now waits for a request that never comes.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (target.chords().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(target.chords(), std::vector<std::string>{"Ctrl+V"});
  ASSERT_TRUE((*other)->write_text("copied meanwhile"));
  // Well before the window's time to ask is over.
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  const auto answer = result.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "the paste was never confirmed by the focused app: it did not take the text from the clipboard");
}

TEST_F(X11Paste, ASlowClipboardOwnerKeepsItsTextOnTheClipboard) {
  // Ten flavours at 300 ms each: longer than a caller waits for the whole save.
  SlowOwner owner("what the user copied", 10, 300ms);
  auto desktop = platform::linux_x11::make_linux_desktop();
  ASSERT_TRUE(desktop);
  PasteTarget target;
  ASSERT_TRUE(paste(*desktop, "dictated text"));
  EXPECT_EQ(target.pasted(5s), "dictated text ");
  auto reader = platform::linux_x11::make_x11_pasteboard();
  ASSERT_TRUE(reader);
  EXPECT_EQ((*reader)->read_text(), "what the user copied");
}

TEST_F(X11Paste, ATextLargerThanOneRequestLandsInPieces) {
  std::string big(20 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  auto desktop = platform::linux_x11::make_linux_desktop();
  ASSERT_TRUE(desktop);
  PasteTarget target;
  settings::Settings settings;
  settings.injection.trailing_space = false;
  const auto result = paste(*desktop, big, settings);
  ASSERT_TRUE(result) << result.error();
  const auto pasted = target.pasted(10s);
  ASSERT_TRUE(pasted);
  EXPECT_EQ(pasted->size(), big.size());
  EXPECT_TRUE(*pasted == big);
}

TEST_F(X11Paste, ThePasteWaitsForAHeldAltToBeReleased) {
  struct Row {
    const char* name;
    std::optional<std::chrono::milliseconds> released_after;
    std::vector<std::string> chords;
    std::optional<std::string> error;
  };
  const Row rows[] = {
      {"let go of 300 ms later: a plain Ctrl+V", 300ms, {"Ctrl+V"}, std::nullopt},
      {"held throughout: no chord, and the failure said",
       std::nullopt,
       {},
       "the paste was never confirmed by the focused app: Alt was still held down"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto desktop = platform::linux_x11::make_linux_desktop();
    ASSERT_TRUE(desktop);
    PasteTarget target;
    HeldKey alt(XK_Alt_L);
    std::jthread finger;
    if (r.released_after) {
      finger = std::jthread([&alt, after = *r.released_after] {
        std::this_thread::sleep_for(after);
        alt.release();
      });
    }
    const auto result = paste(*desktop, "dictated text");
    if (r.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *r.error);
      EXPECT_EQ(desktop->pasteboard->read_text(), "dictated text ");
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(target.pasted(5s), "dictated text ");
    }
    EXPECT_EQ(target.chords(), r.chords);
  }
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
