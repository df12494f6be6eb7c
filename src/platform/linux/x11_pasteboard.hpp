#pragma once
// The pasteboard on the X11 CLIPBOARD selection. A thread of its own holds a private connection:
// it owns the selection while our contents are on it and serves them to every application that
// asks, until another owner takes the selection; it reads a foreign owner's contents flavour by
// flavour; and XFixes tells it of every change of owner, which is the change count. It sees every
// request for our contents, so it can tell a paste when the focused application has taken them.
//
// Contents larger than one X request are handed over in pieces (INCR); a foreign flavour that
// comes in pieces is skipped when the pasteboard is saved.
#include <memory>

#include "core/error.hpp"
#include "platform/pasteboard.hpp"

namespace vorbellix::platform::linux_x11 {

// A pasteboard on the display named by DISPLAY, or why there is none.
[[nodiscard]] core::Result<std::shared_ptr<Pasteboard>> make_x11_pasteboard();

}  // namespace vorbellix::platform::linux_x11
