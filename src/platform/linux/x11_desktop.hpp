#pragma once
// The desktop services on X11: XTest key events (virtual key codes mapped by position onto the
// evdev key codes X uses), the keyboard layout from the server's key map, the front application
// from EWMH with its process from /proc, mapped onto the application identifiers the rest of the
// program knows, and the X11 clipboard. Under Wayland, XTest reaches only X11 applications: when
// the window manager reports no active X11 window, no application is in front.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/desktop.hpp"

namespace vorbellix::platform::linux_x11 {

// The X key code at the position of a virtual key code; none for a code without a position.
std::optional<unsigned> x_keycode_for_virtual(std::uint16_t virtual_code);

// The application identifier for a window's WM_CLASS (instance and class) or its executable's
// name; the lower-cased class when no table row knows it.
std::string app_id_for(std::string_view instance, std::string_view klass, std::string_view executable);

// The language of an XKB layout name ("us" gives "en", "de" gives "de").
std::optional<std::string> language_for_layout(std::string_view layout);

[[nodiscard]] core::Result<std::shared_ptr<KeyEvents>> open_xtest_key_events();
std::shared_ptr<KeyboardLayout> make_x11_layout();
std::shared_ptr<Workspace> make_ewmh_workspace();
// The application windows the window manager lists (_NET_CLIENT_LIST), in its order: normal
// windows only (no docks, panels or dialogs-only types), each with its application id and WM_CLASS
// class as the name. Empty without a display.
std::vector<RunningApp> ewmh_running_clients();

// Call detection's view of the desktop: PulseAudio's recording and playing clients (the server of
// PULSE_SERVER, else the default), the EWMH client windows with their processes and titles, and
// /proc for parents and process names.
std::shared_ptr<CallApps> make_x11_call_apps(std::string pulse_server = {});

// Every service on the display named by DISPLAY, with AT-SPI for the element tree.
[[nodiscard]] core::Result<Desktop> make_linux_desktop();

}  // namespace vorbellix::platform::linux_x11
