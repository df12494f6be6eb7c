#pragma once
// The accessibility tree over AT-SPI. Elements answer the attributes the insertion code reads,
// with AT-SPI's roles given the names that code knows (a password field is "AXSecureTextField"
// and its text is never read) and its character offsets turned into UTF-16 ranges and back.
// The focused element is found in the front application's active window. Calls from other threads
// run on the main thread (platform/main_thread_accessibility.hpp).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/accessibility.hpp"
#include "platform/workspace.hpp"

namespace vorbellix::platform::linux_atspi {

// The element-tree role name for an AT-SPI role name ("password text" gives
// "AXSecureTextField", "entry" gives "AXTextField").
std::string role_name(std::string_view atspi_role, bool multi_line);

std::shared_ptr<Accessibility> make_atspi_accessibility(std::shared_ptr<Workspace> workspace);

}  // namespace vorbellix::platform::linux_atspi
