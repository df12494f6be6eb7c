#pragma once
// The keyboard tap over X11. XInput 2 raw events observe every key and button, whoever has the
// focus; each combination to hold back gets a passive key grab, in every Lock and NumLock variant,
// with the keyboard frozen on activation, so that the handler's answer decides per event whether
// the press is swallowed or replayed to the focused window. X key codes go through the keyboard
// map to the Mac key codes the hotkey tables use; the flags are the families of the modifier keys
// held, tracked from the same raw events.
//
// While one of its grabs is active the server may send the keyboard's events as core events only;
// those join the raw stream, and an event that arrives both ways is reported once.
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

// How long the open waits for the X server before it gives up with an error naming the fix.
inline constexpr std::chrono::milliseconds kXServerAnswerLimit{2000};

class X11KeyTap final : public KeyTapSource {
 public:
  explicit X11KeyTap(std::chrono::milliseconds answer_limit = kXServerAnswerLimit);
  ~X11KeyTap() override;

  bool trusted() override { return true; }
  std::expected<void, std::string> open() override;
  void run(TapHandler& handler) override;
  void stop() override;
  std::uint64_t session_flags() override;
  void set_grabs(std::vector<TapGrab> grabs) override;


 private:
  struct Impl;
  // The open's round trips once Xlib holds the connection.
  static std::expected<void, std::string> open_connected(Impl& s, const char* name);
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<KeyTapSource> make_x11_key_tap();

}  // namespace vorbellix::platform::linux_x11
