#pragma once
// The keyboard tap over X11. XInput 2 raw events observe every key and button, whoever has the
// focus; each combination to hold back gets a passive key grab, in every Lock and NumLock variant,
// with the keyboard frozen on activation, so that the handler's answer decides per event whether
// the press is swallowed or replayed to the focused window. X key codes go through the keyboard
// map to the Mac key codes the hotkey tables use; the flags are the families of the modifier keys
// held, tracked from the same raw events.
//
// While one of its grabs is active the server sends the keyboard's events as core events only;
// those join the raw stream, and an event that arrives both ways is reported once. The server's
// auto-repeat shows only in those core events; with detectable auto-repeat asked for on the tap's
// connection a repeat is a further press of a key that is down, never a release and a press.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/key_tap.hpp"

namespace vorbellix::platform::linux_x11 {

// The Mac key code for an X keysym; none for a keysym that names no key of the tables.
std::optional<std::uint16_t> keycode_for_keysym(unsigned long keysym);
// The tap's button number for an X pointer button: 0 left, 1 right, 2 middle, 3 and 4 the side
// buttons; none for the others (the wheel).
std::optional<std::int64_t> button_for_x_button(unsigned x_button);

// What the tap tells the server about one core key event of a grab of its own.
enum class GrabAnswer : std::uint8_t {
  NoAnswer,       // nothing to tell the server
  Take,           // swallowed: the press begins a grab, and the tap takes the whole keyboard
  Hold,           // swallowed; the keyboard stays the tap's and sends it the next event frozen
  Replay,         // the focused application gets the event after all, and the grab ends
  ReplayAndTake,  // the application gets the event, and the tap takes the keyboard again
  Release,        // swallowed, and the grab ends with it
};

// Per X key code, what the server reported and what the focused application has seen, and the
// grab of the tap's own that holds the keyboard, if any. Pure bookkeeping, on the tap's thread.
//
// A grab begins with a press that a passive grab holds back and the handler swallows. The tap then
// grabs the keyboard itself, so that the grab lasts until that key goes up and no release ends it
// behind the tap's back. Meanwhile every key event comes to the tap alone: presses are swallowed,
// while a release whose press the application saw is replayed to it, or it would believe that key
// held for good (a modifier pressed before the shortcut and let go during it). A replay ends the
// grab, so the tap takes the keyboard again at once. Whatever the server had queued behind the
// replayed event reaches the application first, and the tap learns of it from raw events: the
// server sends those only while no grab of the tap's holds the keyboard, so every raw event is one
// the application got.
class KeyRouting {
 public:
  enum class Change : std::uint8_t {
    Press,
    Repeat,        // a press of a key that is down
    Release,
    StrayRelease,  // a release of a key that is not down
  };
  struct Noted {
    Change change;
    // The second report of one change: the raw event and the grab's core event of one key change
    // carry the same server time and come one after the other.
    bool twin;
  };

  // A key change as the server reported it, raw or core.
  Noted note(bool press, unsigned x_code, unsigned long time);
  // A raw event, which the focused application got too; the release of a grab's key that reached
  // the application before the tap took the keyboard back ends the grab.
  GrabAnswer raw(const Noted& noted, unsigned x_code);
  // A core event, which comes only through a grab of the tap's, with the handler's answer for it.
  GrabAnswer core(const Noted& noted, unsigned x_code, bool swallowed);
  // The keyboard could not be taken for a Take: the passive grab lasts until the key's release and
  // sends its events unfrozen, and releases during it are not replayed.
  void take_refused() { taken_ = false; }
  // The grab is over without its key's release (the keyboard could not be taken back after a
  // replay, or the tap stops).
  void grab_ended() { grab_key_.reset(); }
  // The keys down when the tap starts; the application has seen their presses.
  void start_down(unsigned x_code);

  bool seen_by_application(unsigned x_code) const { return x_code < kCodes && app_down_[x_code]; }
  // Whether a grab of the tap's holds the keyboard, and whether the tap took it (its events then
  // come frozen and wait for an answer).
  bool grabbing() const { return grab_key_.has_value(); }
  bool taken() const { return grab_key_.has_value() && taken_; }

 private:
  static constexpr unsigned kCodes = 256;
  std::array<bool, kCodes> down_{};
  // The application got the key's press and not yet its release.
  std::array<bool, kCodes> app_down_{};
  std::array<unsigned long, kCodes> last_time_{};
  std::array<bool, kCodes> last_press_{};
  std::array<bool, kCodes> reported_{};
  std::array<Change, kCodes> last_change_{};
  // The key whose press began the grab that holds the keyboard; its release ends the grab.
  std::optional<unsigned> grab_key_;
  bool taken_ = false;
};

// How long the open waits for the X server before it gives up with an error naming the fix.
inline constexpr std::chrono::milliseconds kXServerAnswerLimit{2000};

class X11KeyTap final : public KeyTapSource {
 public:
  explicit X11KeyTap(std::chrono::milliseconds answer_limit = kXServerAnswerLimit);
  ~X11KeyTap() override;

  bool trusted() override { return true; }
  [[nodiscard]] std::expected<void, std::string> open() override;
  void run(TapHandler& handler) override;
  void stop() override;
  std::uint64_t session_flags() override;
  void set_grabs(std::vector<TapGrab> grabs) override;


 private:
  struct Impl;
  // The open's round trips once Xlib holds the connection.
  [[nodiscard]] static std::expected<void, std::string> open_connected(Impl& s, const char* name);
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<KeyTapSource> make_x11_key_tap();

}  // namespace vorbellix::platform::linux_x11
