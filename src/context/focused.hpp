#pragma once
// The focused window of an application and, in a web browser, the address of the page it shows.
// These lookups run on background threads and bound every accessibility call with a time-out.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "context/front_app.hpp"
#include "platform/desktop.hpp"

namespace vorbellix::context {

// The application's focused window, else its main window.
std::shared_ptr<platform::Element> focused_window(const platform::Desktop& desktop, std::int32_t pid);
// Breadth-first below the element: every element of the role, at most 600 visited, 14 levels.
std::vector<std::shared_ptr<platform::Element>> find_web_area(const std::shared_ptr<platform::Element>& element,
                                                              std::string_view role, std::size_t max_depth);
// The address of the first web area of the window that has one.
std::optional<std::string> browser_url(const std::shared_ptr<platform::Element>& window);

// The page-address thread: when the front application is a browser, its page address goes into
// the front-application record, unless the record meanwhile belongs to another application or
// already has one.
void read_page_address(const platform::Desktop& desktop, core::Guarded<front_app::FrontApp>& record);

}  // namespace vorbellix::context
