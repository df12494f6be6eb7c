#pragma once
// The desktop services that text insertion reaches other applications through, in one bundle:
// the pasteboard, key events and the keyboard layout, the accessibility tree and the front
// application. The set-up step picks the Linux desktop or the headless one.
#include <chrono>
#include <functional>
#include <memory>

#include "platform/accessibility.hpp"
#include "platform/call_apps.hpp"
#include "platform/key_events.hpp"
#include "platform/pasteboard.hpp"
#include "platform/workspace.hpp"

namespace vorbellix::platform {

struct Desktop {
  std::shared_ptr<Pasteboard> pasteboard;
  KeyEventsOpener open_key_events;
  std::shared_ptr<KeyboardLayout> layout;
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<Workspace> workspace;
  // What call detection reads: audio clients, application windows and their titles.
  std::shared_ptr<CallApps> calls;
  // Blocks the calling thread for the duration; empty: the steady clock.
  std::function<void(std::chrono::milliseconds)> sleep;
};

}  // namespace vorbellix::platform
