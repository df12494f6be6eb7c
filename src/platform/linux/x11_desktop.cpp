/*
 * Gives the program its Linux desktop over X11: synthetic key presses through XTest, the keyboard
 * map, the focused window and the list of client windows. make_linux_desktop gathers the parts
 * into one Desktop. Two tables are shared: one turns virtual key codes into X key codes for both
 * pressing keys and reading the layout, the other turns window class or executable names into
 * application identifiers through app_id_for. XTestKeyEvents keeps one display connection for its
 * lifetime, while the layout, workspace and client list readers open and close one per call.
 */
#include "platform/linux/x11_desktop.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/ascii.hpp"
#include "core/try.hpp"
#include "platform/linux/atspi_accessibility.hpp"
#include "platform/linux/x11_pasteboard.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib defines Status as a macro; the interfaces above name core::Status.
#undef Status

namespace vorbellix::platform::linux_x11 {

namespace {

// Virtual key code -> evdev key code of the same position (X adds 8). Rows follow the ANSI
// keyboard: letters, digits, punctuation, then the named keys.
struct Position {
  std::uint16_t virtual_code;
  unsigned evdev;
};
// Virtual code 0 sits at evdev code 30, which is X key code 38. Codes missing from the table, such
// as 52, have no key here, and callers must expect that.
constexpr Position kPositions[] = {
    {0, 30},  {1, 31},  {2, 32},  {3, 33},  {4, 35},  {5, 34},  {6, 44},  {7, 45},  {8, 46},  {9, 47},
    {10, 86}, {11, 48}, {12, 16}, {13, 17}, {14, 18}, {15, 19}, {16, 21}, {17, 20}, {18, 2},  {19, 3},
    {20, 4},  {21, 5},  {22, 7},  {23, 6},  {24, 13}, {25, 10}, {26, 8},  {27, 12}, {28, 9},  {29, 11},
    {30, 27}, {31, 24}, {32, 22}, {33, 26}, {34, 23}, {35, 25}, {36, 28}, {37, 38}, {38, 36}, {39, 40},
    {40, 37}, {41, 39}, {42, 43}, {43, 51}, {44, 53}, {45, 49}, {46, 50}, {47, 52}, {48, 15}, {49, 57},
    {50, 41}, {51, 14}, {53, 1},  {117, 111}, {123, 105}, {124, 106}, {125, 108}, {126, 103},
};

// Keys must be in lower case: app_id_for lowers the names it is given and then compares them
// exactly. Several keys may lead to one identifier.
struct AppRow {
  std::string_view key;  // lower-cased WM_CLASS instance or class, or executable name
  std::string_view id;
};
// Linux programs under the identifiers the surface and editor tables use. The system terminals
// stand in for the Terminal application.
constexpr AppRow kApps[] = {
    {"code", "com.microsoft.vscode"},
    {"code-insiders", "com.microsoft.vscodeinsiders"},
    {"vscodium", "com.vscodium"},
    {"codium", "com.vscodium"},
    {"cursor", "com.todesktop.230313mzl4w4u92"},
    {"windsurf", "com.exafunction.windsurf"},
    {"trae", "com.trae.app"},
    {"zed", "dev.zed.zed"},
    {"sublime_text", "com.sublimetext.4"},
    {"firefox", "org.mozilla.firefox"},
    {"firefox-esr", "org.mozilla.firefox"},
    {"google-chrome", "com.google.chrome"},
    {"chromium", "org.chromium.chromium"},
    {"chromium-browser", "org.chromium.chromium"},
    {"brave-browser", "com.brave.browser"},
    {"microsoft-edge", "com.microsoft.edgemac"},
    {"vivaldi-stable", "com.vivaldi.vivaldi"},
    {"opera", "com.operasoftware.opera"},
    {"thunderbird", "org.mozilla.thunderbird"},
    {"slack", "com.tinyspeck.slackmacgap"},
    {"discord", "com.hnc.discord"},
    {"telegram-desktop", "org.telegram.desktop"},
    {"telegramdesktop", "org.telegram.desktop"},
    {"signal", "org.whispersystems.signal-desktop"},
    {"element", "im.riot.app"},
    {"mattermost", "com.mattermost.desktop"},
    {"teams-for-linux", "com.microsoft.teams2"},
    {"zoom", "us.zoom.xos"},
    {"zoom.real", "us.zoom.xos"},
    {"webex", "com.cisco.webexmeetingsapp"},
    {"skypeforlinux", "com.skype.skype"},
    {"whatsapp-for-linux", "net.whatsapp.whatsapp"},
    {"kitty", "net.kovidgoyal.kitty"},
    {"alacritty", "io.alacritty"},
    {"org.wezfurlong.wezterm", "com.github.wez.wezterm"},
    {"wezterm", "com.github.wez.wezterm"},
    {"ghostty", "com.mitchellh.ghostty"},
    {"warp", "dev.warp.warp-stable"},
    {"hyper", "co.zeit.hyper"},
    {"gnome-terminal-server", "com.apple.terminal"},
    {"gnome-terminal", "com.apple.terminal"},
    {"konsole", "com.apple.terminal"},
    {"xterm", "com.apple.terminal"},
    {"uxterm", "com.apple.terminal"},
    {"xfce4-terminal", "com.apple.terminal"},
    {"mate-terminal", "com.apple.terminal"},
    {"lxterminal", "com.apple.terminal"},
    {"tilix", "com.apple.terminal"},
    {"terminator", "com.apple.terminal"},
    {"urxvt", "com.apple.terminal"},
    {"st-256color", "com.apple.terminal"},
    {"foot", "com.apple.terminal"},
    {"org.gnome.console", "com.apple.terminal"},
    {"kgx", "com.apple.terminal"},
};

// The modifier keys by the names a person reads. Caps Lock and Num Lock lock rather than modify.
struct ModifierName {
  KeySym sym;
  std::string_view name;
};
// Left and right keys share a name, so held_modifiers must drop repeats.
constexpr ModifierName kModifierNames[] = {
    {XK_Control_L, "Ctrl"},  {XK_Control_R, "Ctrl"},         {XK_Shift_L, "Shift"},        {XK_Shift_R, "Shift"},
    {XK_Alt_L, "Alt"},       {XK_Alt_R, "Alt"},              {XK_Meta_L, "Alt"},           {XK_Meta_R, "Alt"},
    {XK_Super_L, "Super"},   {XK_Super_R, "Super"},          {XK_Hyper_L, "Super"},        {XK_Hyper_R, "Super"},
    {XK_ISO_Level3_Shift, "AltGr"}, {XK_Mode_switch, "AltGr"}, {XK_ISO_Level5_Shift, "AltGr"},
};

// Latin-1 keysyms equal their code points, and keysyms of the form 0x01xxxxxx carry the code point
// in the low 24 bits: 0x010020AC gives U+20AC. Others, such as Return or the arrows, yield
// nothing.
std::optional<char32_t> keysym_char(KeySym sym) {
  if (sym >= 0x20 && sym <= 0x7e) return static_cast<char32_t>(sym);
  if (sym >= 0xa0 && sym <= 0xff) return static_cast<char32_t>(sym);
  if ((sym & 0xff000000) == 0x01000000) return static_cast<char32_t>(sym & 0x00ffffff);
  return std::nullopt;
}

// The way back from keysym_char: U+00E9 stays 0xE9, U+20AC becomes 0x010020AC. Newline and tab are
// mapped to keys because they have no printable keysym.
KeySym char_keysym(char32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  if (c == U'\n') return XK_Return;
  if (c == U'\t') return XK_Tab;
  return 0x01000000 | c;
}

// Turns UTF-8 into code points, taking the length from the lead byte. For E2 82 AC the lead leaves
// 2, then 2 << 6 | 0x02 is 0x82, and 0x82 << 6 | 0x2C is 0x20AC.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A sequence cut short by the end of the text is read with the bytes that remain, so the inner
    // loop stays inside the string.
    if (i + len > s.size()) len = s.size() - i;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Takes over the display connection and closes it. held_ records which modifiers this object has
// pressed down, so that they can be let go at the end.
class XTestKeyEvents final : public KeyEvents {
 public:
  explicit XTestKeyEvents(Display* dpy) : dpy_(dpy) {}
  ~XTestKeyEvents() override {
    // A modifier still down would stay pressed for the whole desktop after this object is gone.
    // XSync makes the server handle the releases before the connection closes.
    for (const unsigned kc : held_) XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    XSync(dpy_, False);
    XCloseDisplay(dpy_);
  }

  // Presses or releases one modifier and leaves it in that state until a later call. Command and
  // Control both mean Ctrl here.
  core::Status modifier(Modifier m, bool down) override {
    KeySym sym = XK_Control_L;
    switch (m) {
      case Modifier::Command:
      case Modifier::Control: sym = XK_Control_L; break;
      case Modifier::Shift: sym = XK_Shift_L; break;
      case Modifier::Option: sym = XK_Alt_L; break;
    }
    const KeyCode kc = XKeysymToKeycode(dpy_, sym);
    if (kc == 0) return core::fail("the keyboard map has no key for the modifier");
    if (!XTestFakeKeyEvent(dpy_, kc, down ? True : False, CurrentTime)) return core::fail("XTest refused the key");
    if (down) {
      held_.push_back(kc);
    } else {
      std::erase(held_, kc);
    }
    XFlush(dpy_);
    return {};
  }

  // Presses a physical position: which character or command results depends on the active layout.
  core::Status click(std::uint16_t virtual_code) override {
    const auto kc = x_keycode_for_virtual(virtual_code);
    if (!kc) return core::fail("no key sits at virtual key code " + std::to_string(virtual_code));
    return press(*kc);
  }

  // Reports the keys the server sees as down, including those pressed through modifier(). The 32
  // bytes hold one bit per key code: code 37 is bit 5 of byte 4. X key codes start at 8.
  std::vector<std::string> held_modifiers() override {
    char keys[32] = {};
    XQueryKeymap(dpy_, keys);
    std::vector<std::string> out;
    for (int kc = 8; kc < 256; ++kc) {
      if (!(keys[kc / 8] & (1 << (kc % 8)))) continue;
      // Takes the symbol of the first group and level, so that a held Shift or another layout does
      // not change what the key is called.
      const KeySym sym = XkbKeycodeToKeysym(dpy_, static_cast<KeyCode>(kc), 0, 0);
      for (const ModifierName& m : kModifierNames) {
        if (m.sym == sym && std::find(out.begin(), out.end(), m.name) == out.end()) out.emplace_back(m.name);
      }
    }
    return out;
  }

  // Types one character at a time and stops at the first failure, leaving the earlier characters
  // typed. The final XSync returns once the server has handled the events.
  core::Status type_text(std::string_view text) override {
    for (const char32_t c : decode(text)) {
      if (auto typed = type_char(c); !typed) return typed;
    }
    XSync(dpy_, False);
    return {};
  }

 private:
  core::Status press(unsigned kc) {
    if (!XTestFakeKeyEvent(dpy_, kc, True, CurrentTime) || !XTestFakeKeyEvent(dpy_, kc, False, CurrentTime)) {
      return core::fail("XTest refused the key");
    }
    XFlush(dpy_);
    return {};
  }

  // Looks for a key that types the character plainly or with Shift, and only without one borrows
  // an unused key code. The map is read anew for each character, so it also reflects a key code
  // lent and returned before.
  core::Status type_char(char32_t c) {
    const KeySym sym = char_keysym(c);
    int min = 0, max = 0;
    XDisplayKeycodes(dpy_, &min, &max);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min), max - min + 1, &per);
    if (!map) return core::fail("the keyboard map cannot be read");
    std::optional<std::pair<unsigned, bool>> found;  // key code, needs Shift
    std::optional<unsigned> spare;
    for (int kc = min; kc <= max && !found; ++kc) {
      // The map is one flat array with per symbols for each key code. With min 8 and per 7, key
      // code 38 starts at index 210.
      const KeySym* row = map + (kc - min) * per;
      if (per > 0 && row[0] == sym) found = {{static_cast<unsigned>(kc), false}};
      else if (per > 1 && row[1] == sym) found = {{static_cast<unsigned>(kc), true}};
      bool empty = true;
      for (int k = 0; k < per; ++k) empty = empty && row[k] == NoSymbol;
      if (empty && !spare) spare = static_cast<unsigned>(kc);
    }
    XFree(map);
    if (found) {
      // Shift is released even when the press failed, so that it is not left down for the keys
      // that follow.
      const KeyCode shift = XKeysymToKeycode(dpy_, XK_Shift_L);
      if (found->second) XTestFakeKeyEvent(dpy_, shift, True, CurrentTime);
      auto pressed = press(found->first);
      if (found->second) XTestFakeKeyEvent(dpy_, shift, False, CurrentTime);
      return pressed;
    }
    if (!spare) return core::fail("no free key code to type the character with");
    // A character no key types: lend it a free key code for the one press.
    KeySym lent[2] = {sym, sym};
    // Both levels get the symbol, so the result is the same with or without Shift.
    XChangeKeyboardMapping(dpy_, static_cast<int>(*spare), 2, lent, 1);
    // Each XSync here waits for the server, so that lending the symbol, pressing the key and
    // taking the symbol back happen strictly in turn.
    XSync(dpy_, False);
    auto pressed = press(*spare);
    XSync(dpy_, False);
    KeySym none[2] = {NoSymbol, NoSymbol};
    // Leaves the key code empty again, so the next unusual character can borrow it.
    XChangeKeyboardMapping(dpy_, static_cast<int>(*spare), 2, none, 1);
    XSync(dpy_, False);
    return pressed;
  }

  Display* dpy_;
  std::vector<unsigned> held_;
};

class X11Layout final : public KeyboardLayout {
 public:
  // Returns 128 slots indexed by virtual key code; a slot stays empty when the code has no
  // position, its key lies outside the server's range or it types no single character. On a US
  // layout slot 0 holds "a".
  std::expected<std::vector<std::u16string>, LayoutError> command_characters() override {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::unexpected(LayoutError::NoLayout);
    int min = 0, max = 0;
    XDisplayKeycodes(dpy, &min, &max);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
    XkbStateRec state{};
    const int group = XkbGetState(dpy, XkbUseCoreKbd, &state) == Success ? state.group : 0;
    // The map is client memory, so it stays valid after the connection closes and needs XFree on
    // each path.
    XCloseDisplay(dpy);
    if (!map) return std::unexpected(LayoutError::NoUnicodeData);
    if (per <= 0) {
      XFree(map);
      return std::unexpected(LayoutError::EmptyData);
    }
    std::vector<std::u16string> out(128);
    for (std::uint16_t code = 0; code < 128; ++code) {
      const auto kc = x_keycode_for_virtual(code);
      if (!kc || static_cast<int>(*kc) < min || static_cast<int>(*kc) > max) continue;
      const KeySym* row = map + (static_cast<int>(*kc) - min) * per;
      // The core map lists two symbols per group, plain and shifted, so group 1 starts at index 2.
      // With per 4, group 2 would start at 4, outside the row, and index 0 is used instead.
      const int index = group * 2 < per ? group * 2 : 0;
      KeySym sym = row[index];
      // A key left empty in the active group falls back to the first group.
      if (sym == NoSymbol) sym = row[0];
      KeySym lower_sym = sym, upper_sym = sym;
      XConvertCase(sym, &lower_sym, &upper_sym);
      const auto c = keysym_char(lower_sym);
      // One UTF-16 unit holds code points below 0x10000; higher ones would need a pair and leave
      // the slot empty.
      if (c && *c < 0x10000) out[code] = std::u16string(1, static_cast<char16_t>(*c));
    }
    XFree(map);
    return out;
  }

  // Finds the active layout in the root window's keyboard rules and turns its name into a
  // language. With layouts "us,ua" and group 1 the layout is "ua", which gives "uk".
  std::optional<std::string> input_language() override {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::nullopt;
    std::optional<std::string> out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom names = XInternAtom(dpy, "_XKB_RULES_NAMES", True);
    XkbStateRec state{};
    const int group = XkbGetState(dpy, XkbUseCoreKbd, &state) == Success ? state.group : 0;
    if (names && XGetWindowProperty(dpy, DefaultRootWindow(dpy), names, 0, 1024, False, XA_STRING, &type, &format,
                                    &count, &after, &data) == Success && data) {
      // Rules, model, layouts, variants, options: zero-separated; the layouts are comma-separated.
      std::vector<std::string> fields;
      std::string field;
      for (unsigned long i = 0; i < count; ++i) {
        if (data[i] == 0) {
          // Empty fields are kept, since the layouts are found by their position.
          fields.push_back(field);
          field.clear();
        } else {
          field.push_back(static_cast<char>(data[i]));
        }
      }
      if (!field.empty()) fields.push_back(field);
      if (fields.size() > 2) {
        std::vector<std::string> layouts;
        std::string one;
        // The added comma closes the last name, so it is stored like the others.
        for (const char c : fields[2] + ",") {
          if (c == ',') {
            layouts.push_back(one);
            one.clear();
          } else {
            one.push_back(c);
          }
        }
        const std::size_t at = static_cast<std::size_t>(group) < layouts.size() ? group : 0;
        if (!layouts.empty()) out = language_for_layout(layouts[at]);
      }
      XFree(data);
    }
    XCloseDisplay(dpy);
    return out;
  }
};

// Answers from a fresh connection on each call. Both questions start at focused_window and move to
// the client window, so name and title are read from the client and not from a frame around it.
class EwmhWorkspace final : public Workspace {
 public:
  std::optional<RunningApp> frontmost() override {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::nullopt;
    auto app = read(dpy);
    XCloseDisplay(dpy);
    return app;
  }

  std::optional<std::string> frontmost_window_title() override {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::nullopt;
    std::optional<std::string> title;
    if (const Window w = focused_window(dpy)) title = title_of(dpy, client_of(dpy, w));
    XCloseDisplay(dpy);
    return title;
  }

 private:
  // Reads a single 32-bit value, or a window id when type says so. A missing property or one of
  // another type counts as absent; present may be null.
  static std::optional<unsigned long> cardinal(Display* dpy, Window w, const char* name, Atom type, bool* present) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (present) *present = false;
    if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1, False, type, &actual, &format, &count, &after,
                           &data) != Success) {
      return std::nullopt;
    }
    std::optional<unsigned long> out;
    if (data && count == 1 && format == 32) {
      out = *reinterpret_cast<unsigned long*>(data);
      if (present) *present = true;
    }
    if (data) XFree(data);
    return out;
  }

  // The window with the keyboard focus: the window manager's active window, or without one the
  // server's input focus; 0 for none.
  static Window focused_window(Display* dpy) {
    bool present = false;
    const auto active = cardinal(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW, &present);
    Window w = 0;
    if (present) {
      // A value of 0 from the window manager means no window is active; the input focus is not
      // asked then.
      w = static_cast<Window>(active.value_or(0));
    } else {
      // No EWMH window manager: the window with the input focus.
      int revert = 0;
      XGetInputFocus(dpy, &w, &revert);
      if (w == PointerRoot || w == DefaultRootWindow(dpy)) w = 0;
    }
    return w;
  }

  // The client window may be below the one that has the focus (a frame); climb to the one with
  // a WM_CLASS, or keep `w` when none has one.
  static Window client_of(Display* dpy, Window w) {
    XClassHint hint{};
    Window probe = w;
    for (int depth = 0; depth < 8 && probe; ++depth) {
      if (XGetClassHint(dpy, probe, &hint)) {
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return probe;
      }
      Window root = 0, parent = 0, *kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy, probe, &root, &parent, &kids, &n)) break;
      if (kids) XFree(kids);
      // A parent that is the root ends the climb: the root is no client window.
      probe = parent == root ? 0 : parent;
    }
    return w;
  }

  // No value means no window has the focus. A focused window that reveals no names still gives a
  // RunningApp, which then carries the process id alone.
  static std::optional<RunningApp> read(Display* dpy) {
    const Window w = focused_window(dpy);
    if (w == 0) return std::nullopt;
    const Window client = client_of(dpy, w);
    XClassHint hint{};
    XGetClassHint(dpy, client, &hint);
    std::string instance = hint.res_name ? hint.res_name : "";
    std::string klass = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);

    RunningApp app;
    const auto pid = cardinal(dpy, client, "_NET_WM_PID", XA_CARDINAL, nullptr);
    app.pid = static_cast<std::int32_t>(pid.value_or(0));
    std::string exe;
    if (app.pid > 0) {
      std::ifstream comm("/proc/" + std::to_string(app.pid) + "/comm");
      std::getline(comm, exe);
    }
    if (instance.empty() && klass.empty() && exe.empty()) return app;
    app.bundle_id = app_id_for(instance, klass, exe);
    app.name = !klass.empty() ? klass : (!instance.empty() ? instance : exe);
    return app;
  }

  // The window's title: _NET_WM_NAME (UTF-8), else WM_NAME as Latin-1. Read from the server, it is
  // there while another client grabs the keyboard (a held shortcut takes the focus away from the
  // application's own view of itself) and for programs without an accessibility tree.
  static std::optional<std::string> title_of(Display* dpy, Window w) {
    const auto read = [&](const char* name, Atom type) -> std::optional<std::string> {
      Atom actual = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 4096, False, type, &actual, &format, &count,
                             &after, &data) != Success) {
        return std::nullopt;
      }
      std::optional<std::string> out;
      // On a type mismatch Xlib succeeds without the value, so type and format are both checked.
      if (data && actual == type && format == 8) out = std::string(reinterpret_cast<char*>(data), count);
      if (data) XFree(data);
      return out;
    };
    if (auto utf8 = read("_NET_WM_NAME", XInternAtom(dpy, "UTF8_STRING", False)); utf8 && !utf8->empty()) return utf8;
    const auto latin1 = read("WM_NAME", XA_STRING);
    if (!latin1 || latin1->empty()) return std::nullopt;
    std::string out;
    for (const char c : *latin1) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x80) {
        out.push_back(c);
      } else {
        // Latin-1 above 0x7F takes two UTF-8 bytes: 0xE9 becomes C3 A9.
        out.push_back(static_cast<char>(0xC0 | (b >> 6)));
        out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
      }
    }
    return out;
  }
};

// A window's WM_CLASS, its process's executable name and the application they name; none for a
// window the window manager lists for something other than an application window.
std::optional<RunningApp> describe_client_window(Display* dpy, Window w) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom type_atom = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
  if (XGetWindowProperty(dpy, w, type_atom, 0, 32, False, XA_ATOM, &actual, &format, &count, &after, &data) == Success &&
      data) {
    // A window without the type property skips this check and passes. With one, an empty list also
    // passes; otherwise it must include the normal type.
    bool normal = count == 0;
    const Atom normal_atom = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_NORMAL", False);
    for (unsigned long i = 0; i < count && format == 32; ++i)
      if (reinterpret_cast<Atom*>(data)[i] == normal_atom) normal = true;
    XFree(data);
    if (!normal) return std::nullopt;
  }
  XClassHint hint{};
  if (!XGetClassHint(dpy, w, &hint)) return std::nullopt;
  std::string instance = hint.res_name ? hint.res_name : "";
  std::string klass = hint.res_class ? hint.res_class : "";
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  RunningApp app;
  // The previous buffer has been freed, so the pointer is cleared before it is tested again.
  data = nullptr;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &actual, &format, &count,
                         &after, &data) == Success && data) {
    if (count == 1 && format == 32) app.pid = static_cast<std::int32_t>(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  std::string exe;
  if (app.pid > 0) {
    std::ifstream comm("/proc/" + std::to_string(app.pid) + "/comm");
    std::getline(comm, exe);
  }
  // The process name alone is not enough here, unlike in EwmhWorkspace::read.
  if (instance.empty() && klass.empty()) return std::nullopt;
  app.bundle_id = app_id_for(instance, klass, exe);
  app.name = !klass.empty() ? klass : instance;
  return app;
}

}  // namespace

// Adds the fixed offset between evdev and X key codes: space, virtual code 49, is evdev 57 and X
// key code 65.
std::optional<unsigned> x_keycode_for_virtual(std::uint16_t virtual_code) {
  for (const Position& p : kPositions) {
    if (p.virtual_code == virtual_code) return p.evdev + 8;
  }
  return std::nullopt;
}

// Tries instance, then class, then executable against the whole table, so an earlier name wins
// over a later one. "Navigator" misses, and class "firefox" gives "org.mozilla.firefox". For
// unknown programs the order changes: the lower-cased class comes first, then the instance, then
// the executable. Three empty names give an empty identifier.
std::string app_id_for(std::string_view instance, std::string_view klass, std::string_view executable) {
  for (const std::string& key : {core::ascii::lower(instance), core::ascii::lower(klass), core::ascii::lower(executable)}) {
    if (key.empty()) continue;
    for (const AppRow& row : kApps) {
      if (row.key == key) return std::string(row.id);
    }
  }
  if (!klass.empty()) return core::ascii::lower(klass);
  if (!instance.empty()) return core::ascii::lower(instance);
  return core::ascii::lower(executable);
}

// The table is searched before two-letter names pass through as they are, because some layout
// names are also codes of other languages: "by" gives "be", while "be" gives "fr" and "de" stays
// "de". Longer unknown names give nothing.
std::optional<std::string> language_for_layout(std::string_view layout) {
  static constexpr std::pair<std::string_view, std::string_view> kLayouts[] = {
      {"us", "en"}, {"gb", "en"}, {"ie", "en"}, {"au", "en"}, {"ca", "en"}, {"ua", "uk"}, {"se", "sv"},
      {"dk", "da"}, {"gr", "el"}, {"jp", "ja"}, {"kr", "ko"}, {"cn", "zh"}, {"cz", "cs"}, {"br", "pt"},
      {"il", "he"}, {"ir", "fa"}, {"ee", "et"}, {"rs", "sr"}, {"si", "sl"}, {"by", "be"}, {"kz", "kk"},
      {"vn", "vi"}, {"in", "hi"}, {"latam", "es"}, {"ch", "de"}, {"at", "de"}, {"be", "fr"}};
  const std::string l = core::ascii::lower(layout);
  if (l.empty()) return std::nullopt;
  for (const auto& [name, language] : kLayouts) {
    if (name == l) return std::string(language);
  }
  if (l.size() == 2) return l;
  return std::nullopt;
}

// On success XTestKeyEvents owns the connection; without XTest it is closed here.
core::Result<std::shared_ptr<KeyEvents>> open_xtest_key_events() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return core::fail("cannot open the X display");
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) {
    XCloseDisplay(dpy);
    return core::fail("the X server has no XTest");
  }
  return std::make_shared<XTestKeyEvents>(dpy);
}

std::shared_ptr<KeyboardLayout> make_x11_layout() { return std::make_shared<X11Layout>(); }
std::shared_ptr<Workspace> make_ewmh_workspace() { return std::make_shared<EwmhWorkspace>(); }

core::Result<Desktop> make_linux_desktop() {
  auto pasteboard = VX_TRY(make_x11_pasteboard());
  Desktop d;
  d.pasteboard = pasteboard;
  // Stores the function itself, so no connection for key events is opened until a caller asks for
  // one.
  d.open_key_events = open_xtest_key_events;
  d.layout = make_x11_layout();
  d.workspace = make_ewmh_workspace();
  // Receives the workspace, which therefore has to be set first.
  d.accessibility = linux_atspi::make_atspi_accessibility(d.workspace);
  d.calls = make_x11_call_apps();
  return d;
}

// Lists one entry per normal window, so an application with two windows appears twice. Without a
// display or a window manager that keeps the list, the result is empty.
std::vector<RunningApp> ewmh_running_clients() {
  std::vector<RunningApp> out;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return out;
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_CLIENT_LIST", False), 0, 1 << 16, False,
                         XA_WINDOW, &actual, &format, &count, &after, &data) == Success && data) {
    std::vector<Window> windows;
    if (format == 32)
      for (unsigned long i = 0; i < count; ++i) windows.push_back(reinterpret_cast<unsigned long*>(data)[i]);
    XFree(data);
    for (Window w : windows)
      if (auto app = describe_client_window(dpy, w)) out.push_back(*std::move(app));
  }
  XCloseDisplay(dpy);
  return out;
}

}  // namespace vorbellix::platform::linux_x11
