#pragma once
// The system's keyboard and mouse-button event stream as the keyboard tap reads it, and the
// combinations the tap asks the system to hold back from the focused application.
//
// Every source speaks one numbering: event types, flag bits and key codes are those of the
// hotkey tables (the Mac's virtual key codes and event-flag bits), so the tap's rules are the same
// over every source. A source translates its own events into this form before handing them on.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vorbellix::platform {

namespace tap_event {
inline constexpr std::uint32_t kLeftMouseDown = 1;
inline constexpr std::uint32_t kLeftMouseUp = 2;
inline constexpr std::uint32_t kRightMouseDown = 3;
inline constexpr std::uint32_t kRightMouseUp = 4;
inline constexpr std::uint32_t kKeyDown = 10;
inline constexpr std::uint32_t kKeyUp = 11;
inline constexpr std::uint32_t kFlagsChanged = 12;
inline constexpr std::uint32_t kOtherMouseDown = 25;
inline constexpr std::uint32_t kOtherMouseUp = 26;
// The source stopped delivering for a while (it was too slow, or the system held it back): the
// handler resynchronises its modifier record from `session_flags`.
inline constexpr std::uint32_t kDisabledByTimeout = 0xFFFFFFFE;
inline constexpr std::uint32_t kDisabledByUserInput = 0xFFFFFFFF;
}  // namespace tap_event

// One flag per modifier family (no side), plus caps lock and the secondary-function key.
namespace tap_flag {
inline constexpr std::uint64_t kAlphaShift = 0x10000;
inline constexpr std::uint64_t kShift = 0x20000;
inline constexpr std::uint64_t kControl = 0x40000;
inline constexpr std::uint64_t kAlternate = 0x80000;
inline constexpr std::uint64_t kCommand = 0x100000;
inline constexpr std::uint64_t kSecondaryFn = 0x800000;
}  // namespace tap_flag

struct RawTapEvent {
  std::uint32_t type = 0;
  std::uint64_t flags = 0;    // the families held with this event
  std::uint16_t keycode = 0;  // key events and flag changes
  std::int64_t button = 0;    // other-mouse events: 2 middle, 3 and 4 the side buttons
  // A key down that the keyboard's auto-repeat made while the key stayed held: the key went down
  // once, and its one key up is still to come.
  bool repeat = false;
};

// A combination to hold back: the modifier families it needs (tap_flag bits) and its key code,
// none for a modifier-only combination. A source that cannot hold back events per event holds back
// these combinations and lets the handler's answer decide per event whether the event is
// swallowed or handed on after all.
struct TapGrab {
  std::uint64_t flags = 0;
  std::optional<std::uint16_t> keycode;
  bool operator==(const TapGrab&) const = default;
};

class TapHandler {
 public:
  virtual ~TapHandler() = default;
  // Runs on the source's thread for every event; true swallows it. Returns quickly and allocates
  // nothing.
  virtual bool on_event(const RawTapEvent& event) = 0;
};

class KeyTapSource {
 public:
  virtual ~KeyTapSource() = default;
  // Whether the process may observe the keyboard at all.
  virtual bool trusted() = 0;
  // Connects to the event stream on the calling thread, the one that then calls run.
  [[nodiscard]] virtual std::expected<void, std::string> open() = 0;
  // Delivers events to the handler until stop is called or the stream ends.
  virtual void run(TapHandler& handler) = 0;
  // Ends run from any thread; called before run, run returns at once.
  virtual void stop() = 0;
  // The flags of the whole session now (on the run thread).
  virtual std::uint64_t session_flags() = 0;
  // Replaces the combinations held back; from any thread, effective from a following event.
  virtual void set_grabs(std::vector<TapGrab> grabs) = 0;
};

}  // namespace vorbellix::platform
