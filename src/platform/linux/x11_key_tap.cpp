/*
 * Turns X11 key and button events into tap events with Mac key codes and passes them to a handler,
 * whose answer decides whether a grabbed key press reaches the focused application. Raw events and
 * the core events of the tap's own grabs both go through KeyRouting::note, then Impl::key, then
 * KeyRouting::raw or core, and the resulting GrabAnswer is carried out by answer_grab. The thread
 * inside run does this work; set_grabs and stop only leave a request and wake it through an
 * eventfd. open has to succeed first, since run returns at once without a connection. X errors of
 * the tap's connections are collected through process-wide handlers, which is how refused grabs
 * are counted.
 */
#include "platform/linux/x11_key_tap.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <X11/XF86keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/try.hpp"
#include "platform/linux/x11_reach.hpp"

namespace vorbellix::platform::linux_x11 {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::platform::x11_key_tap";
// Marks an X key without a Mac code. Zero cannot do this, because 0 is the code of the A key.
constexpr std::uint16_t kNoCode = 0xFFFF;
// Caps Lock is missing from kModifierKeys on purpose of its behaviour: it toggles a lock instead
// of being held, so key() treats it in a branch of its own.
constexpr std::uint16_t kCapsLockCode = 57;

struct KeysymCode {
  KeySym keysym;
  std::uint16_t code;
};

// X keysyms to the Mac key codes of the hotkey tables. Keypad keys appear under both their
// NumLock-off and NumLock-on keysyms, since the first level of a keypad key depends on the map.
constexpr KeysymCode kKeysymCodes[] = {
    {XK_a, 0}, {XK_s, 1}, {XK_d, 2}, {XK_f, 3}, {XK_h, 4}, {XK_g, 5}, {XK_z, 6}, {XK_x, 7}, {XK_c, 8},
    {XK_v, 9}, {XK_section, 10}, {XK_b, 11}, {XK_q, 12}, {XK_w, 13}, {XK_e, 14}, {XK_r, 15}, {XK_y, 16},
    {XK_t, 17}, {XK_1, 18}, {XK_2, 19}, {XK_3, 20}, {XK_4, 21}, {XK_6, 22}, {XK_5, 23}, {XK_equal, 24},
    {XK_9, 25}, {XK_7, 26}, {XK_minus, 27}, {XK_8, 28}, {XK_0, 29}, {XK_bracketright, 30}, {XK_o, 31},
    {XK_u, 32}, {XK_bracketleft, 33}, {XK_i, 34}, {XK_p, 35}, {XK_Return, 36}, {XK_l, 37}, {XK_j, 38},
    {XK_apostrophe, 39}, {XK_k, 40}, {XK_semicolon, 41}, {XK_backslash, 42}, {XK_comma, 43}, {XK_slash, 44},
    {XK_n, 45}, {XK_m, 46}, {XK_period, 47}, {XK_Tab, 48}, {XK_ISO_Left_Tab, 48}, {XK_space, 49},
    {XK_grave, 50}, {XK_BackSpace, 51}, {XK_Escape, 53},
    {XK_Super_R, 54}, {XK_Super_L, 55}, {XK_Shift_L, 56}, {XK_Caps_Lock, kCapsLockCode}, {XK_Alt_L, 58},
    {XK_Meta_L, 58}, {XK_Control_L, 59}, {XK_Shift_R, 60}, {XK_Alt_R, 61}, {XK_Meta_R, 61},
    {XK_ISO_Level3_Shift, 61}, {XK_Control_R, 62},
    {XK_F17, 64}, {XK_KP_Decimal, 65}, {XK_KP_Delete, 65}, {XK_KP_Multiply, 67}, {XK_KP_Add, 69},
    {XK_KP_Divide, 75}, {XK_KP_Enter, 76}, {XK_KP_Subtract, 78}, {XK_F18, 79}, {XK_F19, 80},
    {XK_KP_Equal, 81}, {XK_KP_0, 82}, {XK_KP_Insert, 82}, {XK_KP_1, 83}, {XK_KP_End, 83}, {XK_KP_2, 84},
    {XK_KP_Down, 84}, {XK_KP_3, 85}, {XK_KP_Next, 85}, {XK_KP_4, 86}, {XK_KP_Left, 86}, {XK_KP_5, 87},
    {XK_KP_Begin, 87}, {XK_KP_6, 88}, {XK_KP_Right, 88}, {XK_KP_7, 89}, {XK_KP_Home, 89}, {XK_F20, 90},
    {XK_KP_8, 91}, {XK_KP_Up, 91}, {XK_KP_9, 92}, {XK_KP_Prior, 92}, {XK_yen, 93}, {XK_KP_Separator, 95},
    {XK_F5, 96}, {XK_F6, 97}, {XK_F7, 98}, {XK_F3, 99}, {XK_F8, 100}, {XK_F9, 101}, {XK_Eisu_toggle, 102},
    {XK_F11, 103}, {XK_Hiragana_Katakana, 104}, {XK_F13, 105}, {XK_F16, 106}, {XK_F14, 107}, {XK_F10, 109},
    {XK_Menu, 110}, {XK_F12, 111}, {XK_F15, 113}, {XK_Insert, 114}, {XK_Home, 115}, {XK_Prior, 116},
    {XK_Delete, 117}, {XK_F4, 118}, {XK_End, 119}, {XK_F2, 120}, {XK_Next, 121}, {XK_F1, 122},
    {XK_Left, 123}, {XK_Right, 124}, {XK_Down, 125}, {XK_Up, 126},
};

// Modifier key codes and the family flag each belongs to.
struct ModifierKey {
  std::uint16_t code;
  std::uint64_t family;
};
constexpr ModifierKey kModifierKeys[] = {
    {54, tap_flag::kCommand}, {55, tap_flag::kCommand}, {56, tap_flag::kShift},    {58, tap_flag::kAlternate},
    {59, tap_flag::kControl}, {60, tap_flag::kShift},   {61, tap_flag::kAlternate}, {62, tap_flag::kControl},
};

// Also serves as the test for a modifier key. A code that passes it lies between 54 and 62 and is
// therefore a valid index into Impl::modifier_down.
std::optional<std::uint64_t> family_of(std::uint16_t code) {
  for (const ModifierKey& m : kModifierKeys) {
    if (m.code == code) return m.family;
  }
  return std::nullopt;
}

// Xlib reports errors through process-wide handlers. These pass errors of other connections (the
// toolkit's) on to the handlers installed before, and keep a connection of ours from ending the
// process when the server goes away.
struct ErrorRouting {
  // Guards the fields below, since connections can be adopted, released and report errors on
  // different threads.
  std::mutex m;
  std::vector<Display*> ours;
  // One entry per error, not just the latest, until take_errors or release removes those of the
  // connection.
  std::vector<std::pair<Display*, int>> last_error;
  XErrorHandler previous = nullptr;
  XIOErrorHandler previous_io = nullptr;
  bool installed = false;
};
ErrorRouting& routing() {
  // Allocated once and never freed, because the handlers stay installed and may still be called
  // while static objects are being destroyed.
  static auto* r = new ErrorRouting();
  return *r;
}

int on_x_error(Display* d, XErrorEvent* e) {
  ErrorRouting& r = routing();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard<std::mutex> l(r.m);
    if (std::find(r.ours.begin(), r.ours.end(), d) != r.ours.end()) {
      r.last_error.emplace_back(d, e->error_code);
      return 0;
    }
    // The earlier handler is copied under the lock but called after it is dropped, so a handler
    // that leads back into this code does not deadlock.
    previous = r.previous;
  }
  return previous ? previous(d, e) : 0;
}

int on_x_io_error(Display* d) {
  ErrorRouting& r = routing();
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard<std::mutex> l(r.m);
    // Returning does not end the matter: Xlib next calls the connection's exit handler, which open
    // sets to on_x_io_exit in place of the default that exits the process.
    if (std::find(r.ours.begin(), r.ours.end(), d) != r.ours.end()) return 0;
    previous = r.previous_io;
  }
  return previous ? previous(d) : 0;
}

void on_x_io_exit(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

void adopt(Display* d) {
  ErrorRouting& r = routing();
  std::lock_guard<std::mutex> l(r.m);
  // Installing happens once per process. A second installation would store on_x_error as its own
  // predecessor, and a foreign error would then recurse without end.
  if (!r.installed) {
    r.previous = XSetErrorHandler(on_x_error);
    r.previous_io = XSetIOErrorHandler(on_x_io_error);
    r.installed = true;
  }
  r.ours.push_back(d);
}

// Forgets the connection and its uncollected errors. Xlib may hand out the same address for a
// later connection, which must not inherit them.
void release(Display* d) {
  ErrorRouting& r = routing();
  std::lock_guard<std::mutex> l(r.m);
  std::erase(r.ours, d);
  std::erase_if(r.last_error, [d](const auto& e) { return e.first == d; });
}

// Errors of this connection since the last call.
std::size_t take_errors(Display* d) {
  ErrorRouting& r = routing();
  std::lock_guard<std::mutex> l(r.m);
  // Errors arrive asynchronously, so the count covers earlier requests only if the caller has run
  // XSync first.
  return static_cast<std::size_t>(std::erase_if(r.last_error, [d](const auto& e) { return e.first == d; }));
}

}  // namespace

std::optional<std::uint16_t> keycode_for_keysym(unsigned long keysym) {
  for (const KeysymCode& k : kKeysymCodes) {
    if (k.keysym == keysym) return k.code;
  }
  return std::nullopt;
}

// X numbers the middle button 2 and the right one 3, while the tap has them the other way round,
// so X button 3 gives 1 and X button 2 gives 2.
std::optional<std::int64_t> button_for_x_button(unsigned x_button) {
  switch (x_button) {
    case 1:
      return 0;
    case 3:
      return 1;
    case 2:
      return 2;
    case 8:
      return 3;
    case 9:
      return 4;
    default:
      return std::nullopt;
  }
}

// Classifies a key change by whether the key was already down. For example, a raw press at time
// 100 gives Press, the core press at time 100 is its twin and also says Press, a press at 600
// gives Repeat, and a release at 650 gives Release.
KeyRouting::Noted KeyRouting::note(bool press, unsigned x_code, unsigned long time) {
  if (x_code >= kCodes) return {press ? Change::Press : Change::StrayRelease, false};
  // Without reported_, a first release at time 0 would match the zeroed arrays and pass for a
  // twin. The direction is compared too, so a press and a release within one millisecond stay two
  // changes.
  if (reported_[x_code] && last_time_[x_code] == time && last_press_[x_code] == press) {
    return {last_change_[x_code], true};
  }
  const bool was_down = down_[x_code];
  const Change change = press ? (was_down ? Change::Repeat : Change::Press)
                              : (was_down ? Change::Release : Change::StrayRelease);
  reported_[x_code] = true;
  last_time_[x_code] = time;
  last_press_[x_code] = press;
  last_change_[x_code] = change;
  down_[x_code] = press;
  return {change, false};
}

GrabAnswer KeyRouting::raw(const Noted& noted, unsigned x_code) {
  // A twin was already accounted for through its core event, and that record must stand: marking a
  // swallowed press as seen here would replay its release later.
  if (x_code >= kCodes || noted.twin) return GrabAnswer::NoAnswer;
  const bool press = noted.change == Change::Press || noted.change == Change::Repeat;
  app_down_[x_code] = press;
  if (press || !grab_key_ || x_code != *grab_key_) return GrabAnswer::NoAnswer;
  // The release reached the application while the grab was still recorded, so no core release will
  // come to end it. A keyboard the tap took has to be let go here.
  grab_key_.reset();
  return taken_ ? GrabAnswer::Release : GrabAnswer::NoAnswer;
}

GrabAnswer KeyRouting::core(const Noted& noted, unsigned x_code, bool swallowed) {
  // Such a key cannot be tracked, but a taken keyboard is frozen after each event and needs an
  // answer to go on.
  if (x_code >= kCodes) return taken() ? GrabAnswer::Hold : GrabAnswer::NoAnswer;
  // Twins are not skipped here, unlike in raw(): the server waits for an answer to the core event
  // even when the raw event was reported first.
  const bool fresh = noted.change == Change::Press;
  if (fresh || noted.change == Change::Repeat) {
    if (!grab_key_ && !swallowed) {
      app_down_[x_code] = true;
      return GrabAnswer::Replay;
    }
    // A swallowed press reaches the tap alone; a repeat leaves what its first press did.
    if (fresh) app_down_[x_code] = false;
    // With a grab already running, further presses stay with the tap whatever the handler said. If
    // taking the keyboard was refused, events come unfrozen and need no answer.
    if (grab_key_) return taken_ ? GrabAnswer::Hold : GrabAnswer::NoAnswer;
    grab_key_ = x_code;
    taken_ = true;
    return GrabAnswer::Take;
  }
  if (!grab_key_) return GrabAnswer::NoAnswer;
  // Reads and clears in one step whether the application is owed this release. Example: Control
  // goes down and is seen, then K is swallowed and gives Take. Control released first gives
  // ReplayAndTake, and the release of K, which was not seen, gives Release.
  const bool seen = std::exchange(app_down_[x_code], false);
  const bool ends = x_code == *grab_key_;
  if (ends) grab_key_.reset();
  if (!taken_) return GrabAnswer::NoAnswer;
  if (ends) return seen ? GrabAnswer::Replay : GrabAnswer::Release;
  return seen ? GrabAnswer::ReplayAndTake : GrabAnswer::Hold;
}

// Leaves reported_ untouched, so the key's first real event cannot be mistaken for a twin. A
// further press of it counts as Repeat.
void KeyRouting::start_down(unsigned x_code) {
  if (x_code >= kCodes) return;
  down_[x_code] = true;
  app_down_[x_code] = true;
}

struct X11KeyTap::Impl {
  std::chrono::milliseconds answer_limit{kXServerAnswerLimit};
  Display* dpy = nullptr;
  Window root = 0;
  int xi_opcode = 0;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  // Set once the connection is dead, by the I/O exit handler or by run. After that no request may
  // be sent on dpy.
  std::atomic<bool> lost{false};

  std::mutex grabs_m;
  // The list waiting to be put in force, shared between threads under grabs_m. An empty list is a
  // real request that removes the grabs, while nullopt means nothing is waiting.
  std::optional<std::vector<TapGrab>> pending_grabs;
  // The list in force, changed only by apply_grabs on the thread inside run.
  std::vector<TapGrab> grabs;

  // Per X key code: the Mac key code (kNoCode for none) and the answer the handler gave for its
  // latest press, which settles a grab that the press activates.
  std::array<std::uint16_t, 256> code{};
  // Kept so that a core event arriving as the twin of a raw press gets the same answer without
  // asking the handler twice.
  std::array<bool, 256> swallow{};
  KeyRouting routing;
  // How many X keys are down per Mac modifier key code.
  std::array<std::uint8_t, 64> modifier_down{};
  // Read from the server once in load_initial_state, then flipped by key() at each Caps Lock
  // press.
  bool caps = false;
  // These three are the usual assignments and hold until load_modifier_masks finds the keys in
  // another row of the server's modifier map.
  unsigned alt_mask = Mod1Mask;
  unsigned super_mask = Mod4Mask;
  unsigned num_lock_mask = Mod2Mask;

  Impl() { code.fill(kNoCode); }

  void load_map();
  void load_modifier_masks();
  void load_initial_state();
  std::uint64_t flags() const;
  void apply_grabs();
  std::optional<bool> key(const KeyRouting::Noted& noted, unsigned kc, TapHandler& handler);
  void button(bool press, unsigned x_button, TapHandler& handler);
  void raw_key(bool press, unsigned kc, unsigned long time, TapHandler& handler);
  void core_key(const XKeyEvent& e, TapHandler& handler);
  void answer_grab(GrabAnswer answer);
  void release_keyboard();
  void wake() const {
    const std::uint64_t one = 1;
    // The descriptor is -1 before open. Nothing is lost then, because run checks the flags and the
    // waiting list before it first sleeps.
    if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
  }
};

void X11KeyTap::Impl::load_map() {
  // Clears old entries first, so a key that the new map leaves without a known keysym does not
  // keep its former code.
  code.fill(kNoCode);
  int min_code = 0;
  int max_code = 0;
  XDisplayKeycodes(dpy, &min_code, &max_code);
  for (int kc = min_code; kc <= max_code && kc < 256; ++kc) {
    // The unshifted level wins, and the shifted one is tried only when the first names no key of
    // the table. On a French layout the key with ampersand below and 1 above thus gets 18, the
    // code of 1.
    for (int level = 0; level < 2; ++level) {
      const KeySym sym = XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(kc), 0, level);
      if (sym == NoSymbol) continue;
      if (const auto c = keycode_for_keysym(sym)) {
        code[static_cast<std::size_t>(kc)] = *c;
        break;
      }
    }
  }
}

void X11KeyTap::Impl::load_modifier_masks() {
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return;
  for (int row = 0; row < 8; ++row) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      // The map is eight rows of max_keypermod key codes, padded with 0. The row number is the
      // modifier's bit: Super_L in row 6 gives 1 << 6, which is Mod4Mask.
      const KeyCode kc = map->modifiermap[row * map->max_keypermod + i];
      if (kc == 0) continue;
      const KeySym sym = XkbKeycodeToKeysym(dpy, kc, 0, 0);
      const unsigned mask = 1u << row;
      if (sym == XK_Alt_L || sym == XK_Alt_R || sym == XK_Meta_L || sym == XK_Meta_R) alt_mask = mask;
      if (sym == XK_Super_L || sym == XK_Super_R) super_mask = mask;
      if (sym == XK_Num_Lock) num_lock_mask = mask;
    }
  }
  XFreeModifiermap(map);
}

void X11KeyTap::Impl::load_initial_state() {
  char keys[32] = {};
  XQueryKeymap(dpy, keys);
  for (std::size_t kc = 0; kc < 256; ++kc) {
    // The server packs 256 keys into 32 bytes, lowest bit first: key code 37 is bit 5 of byte 4.
    if ((keys[kc / 8] & (1 << (kc % 8))) == 0) continue;
    routing.start_down(static_cast<unsigned>(kc));
    // Needs the table from load_map. Counting keys already held keeps their later release from
    // being lost, since key() reports only a change between none and some.
    if (code[kc] != kNoCode && family_of(code[kc])) ++modifier_down[code[kc]];
  }
  XkbStateRec state{};
  if (XkbGetState(dpy, XkbUseCoreKbd, &state) == Success) caps = (state.locked_mods & LockMask) != 0;
}

// Left and right keys of a family have separate counts but set the same flag, so the flag stays
// until both sides are up.
std::uint64_t X11KeyTap::Impl::flags() const {
  std::uint64_t f = caps ? tap_flag::kAlphaShift : 0;
  for (const ModifierKey& m : kModifierKeys) {
    if (modifier_down[m.code] > 0) f |= m.family;
  }
  return f;
}

void X11KeyTap::Impl::apply_grabs() {
  {
    std::lock_guard<std::mutex> l(grabs_m);
    if (pending_grabs) grabs = std::move(*pending_grabs);
    // Moving out of an optional leaves it engaged, so without this reset run would grab again on
    // each round.
    pending_grabs.reset();
  }
  // Drops all the earlier grabs first, so combinations absent from the new list go free.
  XUngrabKey(dpy, AnyKey, AnyModifier, root);
  // A passive grab matches the modifier state exactly, so each lock state needs its own. With
  // NumLock on Mod2, Control plus a key is grabbed with masks 4, 6, 20 and 22.
  const unsigned variants[] = {0u, LockMask, num_lock_mask, LockMask | num_lock_mask};
  const auto mask_of = [&](std::uint64_t f) {
    unsigned m = 0;
    if (f & tap_flag::kShift) m |= ShiftMask;
    if (f & tap_flag::kControl) m |= ControlMask;
    if (f & tap_flag::kAlternate) m |= alt_mask;
    if (f & tap_flag::kCommand) m |= super_mask;
    return m;
  };
  const auto grab = [&](std::size_t kc, unsigned mask) {
    for (const unsigned v : variants) {
      // GrabModeSync for the keyboard freezes it when the grab activates, which gives the handler
      // time to answer. The pointer keeps running.
      XGrabKey(dpy, static_cast<int>(kc), mask | v, root, True, GrabModeAsync, GrabModeSync);
    }
  };
  std::size_t held_back = 0;
  std::size_t refused = 0;
  (void)take_errors(dpy);
  for (const TapGrab& g : grabs) {
    // No X key sends the secondary-function flag, so a combination that names Fn never arrives.
    if (g.flags & tap_flag::kSecondaryFn) continue;
    ++held_back;
    if (g.keycode) {
      // Several X keys may carry the same Mac code, and each of them gets the grab.
      for (std::size_t kc = 0; kc < 256; ++kc) {
        if (code[kc] == *g.keycode) grab(kc, mask_of(g.flags));
      }
    } else {
      // A modifier-only combination completes when its last family goes down, whichever that is:
      // each family's keys are held back while the other families are held.
      for (std::size_t kc = 0; kc < 256; ++kc) {
        if (code[kc] == kNoCode) continue;
        const auto family = family_of(code[kc]);
        // For Control with Shift, Control keys are grabbed under ShiftMask and Shift keys under
        // ControlMask. A family on its own leaves no other flags, so its keys are grabbed with the
        // lock variants alone.
        if (family && (g.flags & *family)) grab(kc, mask_of(g.flags & ~*family));
      }
    }
    // Each combination is several grabs (lock variants, every key of a family): a combination
    // counts as taken when any of its grabs was refused.
    XSync(dpy, False);
    // The sync has brought in the errors of this combination, and taking them now keeps them from
    // counting against the next one.
    if (take_errors(dpy) > 0) ++refused;
  }
  if (refused > 0) {
    core::log::warn(kTarget, "another X client holds {} of the {} shortcut key combinations; those also reach the "
                    "focused application", refused, held_back);
  }
}

// Updates the modifier state, asks the handler and returns its answer. Nullopt means there is no
// answer for this event, which core_key treats as not swallowed, so a press outside a grab is
// replayed.
std::optional<bool> X11KeyTap::Impl::key(const KeyRouting::Noted& noted, unsigned kc, TapHandler& handler) {
  using Change = KeyRouting::Change;
  if (kc >= 256) return std::nullopt;
  const bool press = noted.change == Change::Press || noted.change == Change::Repeat;
  if (noted.twin) return press ? std::optional(swallow[kc]) : std::nullopt;
  const std::uint16_t c = code[kc];
  if (c == kNoCode) {
    // Clears an answer left from a time when the key had a code, or a twin press would return it.
    swallow[kc] = false;
    return std::nullopt;
  }
  if (family_of(c)) {
    // A repeated press, or a second key of the same side, changes nothing the tap can see.
    if (noted.change != Change::Press && noted.change != Change::Release) return std::nullopt;
    std::uint8_t& n = modifier_down[c];
    const bool before = n > 0;
    // Two X keys can share a code, such as Alt_L and Meta_L on 58. Pressing both counts 0, 1, 2
    // and only the first step is reported; on the way back only the step from 1 to 0 is. The check
    // for zero keeps an unmatched release from wrapping to 255.
    n = press ? static_cast<std::uint8_t>(n + 1) : static_cast<std::uint8_t>(n > 0 ? n - 1 : 0);
    if (before == (n > 0)) return std::nullopt;
    // The count is already updated, so flags() describes the state after the change.
    swallow[kc] = handler.on_event(RawTapEvent{tap_event::kFlagsChanged, flags(), c, 0});
    return swallow[kc];
  }
  if (c == kCapsLockCode) {
    // Caps Lock reports its new lock state once per press.
    if (noted.change != Change::Press) return std::nullopt;
    caps = !caps;
    swallow[kc] = handler.on_event(RawTapEvent{tap_event::kFlagsChanged, flags(), c, 0});
    return swallow[kc];
  }
  const bool s = handler.on_event(RawTapEvent{press ? tap_event::kKeyDown : tap_event::kKeyUp, flags(), c, 0,
                                              noted.change == Change::Repeat});
  // A release leaves the stored answer alone, because it belongs to the press.
  if (press) swallow[kc] = s;
  return s;
}

void X11KeyTap::Impl::button(bool press, unsigned x_button, TapHandler& handler) {
  const auto b = button_for_x_button(x_button);
  if (!b) return;
  // Left and right have event types of their own and leave the button field at 0; the others share
  // one type and are told apart by that field.
  RawTapEvent e{0, flags(), 0, 0};
  switch (*b) {
    case 0:
      e.type = press ? tap_event::kLeftMouseDown : tap_event::kLeftMouseUp;
      break;
    case 1:
      e.type = press ? tap_event::kRightMouseDown : tap_event::kRightMouseUp;
      break;
    default:
      e.type = press ? tap_event::kOtherMouseDown : tap_event::kOtherMouseUp;
      e.button = *b;
      break;
  }
  (void)handler.on_event(e);
}

void X11KeyTap::Impl::raw_key(bool press, unsigned kc, unsigned long time, TapHandler& handler) {
  // note() must see each event exactly once and before key(): a second call with the same event
  // would report a twin.
  const KeyRouting::Noted noted = routing.note(press, kc, time);
  (void)key(noted, kc, handler);
  answer_grab(routing.raw(noted, kc));
}

void X11KeyTap::Impl::core_key(const XKeyEvent& e, TapHandler& handler) {
  // Core key events come only through a grab of ours, and they join the one stream: a press that a
  // passive grab holds back, and every key event while the tap holds the keyboard.
  const bool press = e.type == KeyPress;
  const KeyRouting::Noted noted = routing.note(press, e.keycode, e.time);
  const std::optional<bool> swallowed = key(noted, e.keycode, handler);
  // The handler is asked before the keyboard is answered, so the server holds back further key
  // events for as long as a frozen press is being decided.
  answer_grab(routing.core(noted, e.keycode, swallowed.value_or(false)));
}

void X11KeyTap::Impl::answer_grab(GrabAnswer answer) {
  // Every answer names the current time: an event the server had queued before the tap took the
  // keyboard carries an earlier time than the grab, and an answer with that time would be ignored
  // and leave the keyboard frozen.
  const auto take = [&] {
    // Replaces the passive grab by an active one in the same frozen mode. It can fail, for
    // instance when another client holds the keyboard.
    return XGrabKeyboard(dpy, root, True, GrabModeAsync, GrabModeSync, CurrentTime) == GrabSuccess;
  };
  switch (answer) {
    case GrabAnswer::NoAnswer:
      return;
    case GrabAnswer::Hold:
      // Thaws the keyboard only up to the next key event, which freezes it again for its own
      // answer.
      XAllowEvents(dpy, SyncKeyboard, CurrentTime);
      break;
    case GrabAnswer::Replay:
      // Ends the grab and has the server process the event again past the tap's passive grabs, so
      // it goes to the focused window instead of coming back here.
      XAllowEvents(dpy, ReplayKeyboard, CurrentTime);
      break;
    case GrabAnswer::Release:
      XUngrabKeyboard(dpy, CurrentTime);
      break;
    case GrabAnswer::Take:
      if (take()) {
        XAllowEvents(dpy, SyncKeyboard, CurrentTime);
      } else {
        // The passive grab is still active and frozen. Routing must learn that later events need
        // no answer, and AsyncKeyboard thaws the keyboard for the rest of that grab.
        routing.take_refused();
        XAllowEvents(dpy, AsyncKeyboard, CurrentTime);
        core::log::debug(kTarget, "could not take the keyboard for a shortcut; releases during it stay with the tap");
      }
      break;
    case GrabAnswer::ReplayAndTake:
      XAllowEvents(dpy, ReplayKeyboard, CurrentTime);
      if (take()) {
        XAllowEvents(dpy, SyncKeyboard, CurrentTime);
      } else {
        // The replay has already ended the grab, so forgetting it is enough and there is nothing
        // left to thaw.
        routing.grab_ended();
      }
      break;
  }
  // Sends the answer at once instead of leaving it in Xlib's buffer while the keyboard stands
  // frozen.
  XFlush(dpy);
}

void X11KeyTap::Impl::release_keyboard() {
  // Once the loop ends nobody answers a frozen keyboard: the grabs go with it, and a later run
  // puts the combinations back.
  XUngrabKey(dpy, AnyKey, AnyModifier, root);
  if (routing.grabbing()) {
    XUngrabKeyboard(dpy, CurrentTime);
    routing.grab_ended();
  }
  XSync(dpy, False);
  std::lock_guard<std::mutex> l(grabs_m);
  // A list that set_grabs left in the meantime is newer and stays.
  if (!pending_grabs) pending_grabs = grabs;
}

X11KeyTap::X11KeyTap(std::chrono::milliseconds answer_limit) : impl_(std::make_unique<Impl>()) {
  impl_->answer_limit = answer_limit;
}

X11KeyTap::~X11KeyTap() {
  if (impl_->dpy) {
    // A dead connection gets no more requests, but its Display still has to be closed.
    if (!impl_->lost) {
      XUngrabKey(impl_->dpy, AnyKey, AnyModifier, impl_->root);
      XSync(impl_->dpy, False);
    }
    XCloseDisplay(impl_->dpy);
    // Comes after the close, so that errors arriving during it still count as the tap's own and do
    // not reach the toolkit's handler. The pointer serves only as a key here.
    release(impl_->dpy);
  }
  if (impl_->wake_fd >= 0) ::close(impl_->wake_fd);
}

std::expected<void, std::string> X11KeyTap::open() {
  Impl& s = *impl_;
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) {
    return std::unexpected(std::string("no X display (DISPLAY is not set); global shortcuts need an X11 session"));
  }
  VX_TRY(await_x_server(name, s.answer_limit));
  s.dpy = XOpenDisplay(nullptr);
  if (!s.dpy) return std::unexpected(fmt::format("cannot open the X display {}", name));
  // Adopting comes before the first round trip of open_connected, so that its errors already reach
  // the tap's handlers.
  adopt(s.dpy);
  XSetIOErrorExitHandler(s.dpy, on_x_io_exit, &s.lost);
  // A server that stops answering during the round trips below has the connection shut down at the
  // limit; the waiting call then ends with an I/O error.
  ConnectionDeadline deadline(ConnectionNumber(s.dpy), s.answer_limit);
  // The result is held until the deadline is disarmed. If the limit struck, whatever error came
  // out of the cut connection is only a consequence, and the text about the silent server replaces
  // it.
  auto opened = open_connected(s, name);
  if (deadline.disarm()) return std::unexpected(x_server_silent_text(name, s.answer_limit));
  return opened;
}

std::expected<void, std::string> X11KeyTap::open_connected(Impl& s, const char* name) {
  int event = 0;
  int error = 0;
  if (!XQueryExtension(s.dpy, "XInputExtension", &s.xi_opcode, &event, &error)) {
    return std::unexpected(fmt::format("the X display {} has no XInput extension", name));
  }
  int major = 2;
  int minor = 2;
  // The call writes the server's version back into major and minor: 2.1 is refused, 2.2 and 3.0
  // pass.
  if (XIQueryVersion(s.dpy, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) {
    return std::unexpected(fmt::format("the X display {} has XInput {}.{}; 2.2 is needed", name, major, minor));
  }
  int xkb_major = XkbMajorVersion;
  int xkb_minor = XkbMinorVersion;
  if (!XkbQueryExtension(s.dpy, nullptr, nullptr, nullptr, &xkb_major, &xkb_minor)) {
    return std::unexpected(fmt::format("the X display {} has no keyboard extension", name));
  }
  // Without it the server's auto-repeat reaches a grab as release and press pairs, each of which
  // would end the hold of a shortcut and begin it again.
  Bool detectable = False;
  (void)XkbSetDetectableAutoRepeat(s.dpy, True, &detectable);
  if (detectable != True) {
    core::log::warn(kTarget, "the X display {} cannot report key repeats as repeats; a shortcut key held past the "
                    "repeat delay ends its hold (turn key repeat off with `xset r off` to keep holds)", name);
  }
  s.root = DefaultRootWindow(s.dpy);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  // Master devices only, because selecting all devices would also report the same key from the
  // physical device behind the master.
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  // Selecting before the key state is read leaves no gap: a key pressed in between and still held
  // is in that state, and its event then counts as Repeat.
  XISelectEvents(s.dpy, s.root, &mask, 1);
  s.load_map();
  s.load_modifier_masks();
  s.load_initial_state();
  // Collects the errors of the setup now, so that they are not taken for refused grabs later.
  XSync(s.dpy, False);
  (void)take_errors(s.dpy);
  // Non-blocking, so neither a wake nor the read in run can stall its thread.
  s.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wake_fd < 0) return std::unexpected(fmt::format("eventfd: {}", std::strerror(errno)));
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) {
    core::log::info(kTarget, "this is a Wayland session: global shortcuts reach only X11 applications (XWayland)");
  }
  return {};
}

void X11KeyTap::run(TapHandler& handler) {
  Impl& s = *impl_;
  if (!s.dpy) return;
  const int xfd = ConnectionNumber(s.dpy);
  while (!s.stopping.load() && !s.lost.load()) {
    bool regrab = false;
    {
      std::lock_guard<std::mutex> l(s.grabs_m);
      regrab = s.pending_grabs.has_value();
    }
    // Runs outside the lock, since apply_grabs takes grabs_m itself and waits for the server.
    if (regrab) s.apply_grabs();
    // Xlib's queue is emptied before sleeping, because events already read from the socket, such
    // as during an XSync, would not wake poll.
    while (!s.lost.load() && XPending(s.dpy) > 0) {
      XEvent e;
      XNextEvent(s.dpy, &e);
      if (e.type == GenericEvent && e.xcookie.extension == s.xi_opcode && XGetEventData(s.dpy, &e.xcookie)) {
        const auto* r = static_cast<const XIRawEvent*>(e.xcookie.data);
        const auto detail = static_cast<unsigned>(r->detail);
        switch (e.xcookie.evtype) {
          case XI_RawKeyPress:
          case XI_RawKeyRelease:
            s.raw_key(e.xcookie.evtype == XI_RawKeyPress, detail, r->time, handler);
            break;
          case XI_RawButtonPress:
          case XI_RawButtonRelease:
            s.button(e.xcookie.evtype == XI_RawButtonPress, detail, handler);
            break;
          default:
            break;
        }
        XFreeEventData(s.dpy, &e.xcookie);
      } else if (e.type == KeyPress || e.type == KeyRelease) {
        s.core_key(e.xkey, handler);
      } else if (e.type == MappingNotify) {
        // Renews Xlib's cached key map first, since load_map and load_modifier_masks read keysyms
        // from that cache.
        XRefreshKeyboardMapping(&e.xmapping);
        s.load_map();
        s.load_modifier_masks();
        std::lock_guard<std::mutex> l(s.grabs_m);
        if (!s.pending_grabs) s.pending_grabs = s.grabs;
      }
    }
    if (s.lost.load()) break;
    pollfd fds[2] = {{xfd, POLLIN, 0}, {s.wake_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    // A signal only sends the loop round again; other failures end it.
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      s.lost.store(true);
      break;
    }
    if (fds[1].revents & POLLIN) {
      // Reading resets the counter to 0, so several wakes in a row cost a single round.
      std::uint64_t ticks = 0;
      (void)!::read(s.wake_fd, &ticks, sizeof ticks);
    }
  }
  // Leaves before release_keyboard, whose requests need a living connection.
  if (s.lost.load()) {
    core::log::warn(kTarget, "the X display went away; global shortcuts stopped");
    return;
  }
  s.release_keyboard();
}

void X11KeyTap::stop() {
  // The flag is set before the wake. The other way round, the loop could wake, find nothing to do
  // and go back to sleep.
  impl_->stopping.store(true);
  impl_->wake();
}

// Computed from the tracked key events, without a request to the server.
std::uint64_t X11KeyTap::session_flags() { return impl_->flags(); }

// Replaces the whole list, and a list still waiting is dropped. It may be called before open, in
// which case the first round of run applies it.
void X11KeyTap::set_grabs(std::vector<TapGrab> grabs) {
  {
    std::lock_guard<std::mutex> l(impl_->grabs_m);
    impl_->pending_grabs = std::move(grabs);
  }
  impl_->wake();
}

std::shared_ptr<KeyTapSource> make_x11_key_tap() { return std::make_shared<X11KeyTap>(); }

}  // namespace vorbellix::platform::linux_x11
