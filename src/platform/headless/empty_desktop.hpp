#pragma once
// The desktop the application holds until the desktop shell installs the real one: no application
// runs and nothing has the focus, the pasteboard lives in memory, key events cannot be opened and
// accessibility is not granted, so an insertion that comes too early fails instead of acting.
#include "platform/desktop.hpp"

namespace vorbellix::platform::headless {

Desktop empty_desktop();

}  // namespace vorbellix::platform::headless
