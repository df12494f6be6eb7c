/*
 * Finds the window an application has in focus and, when the front application is a browser, walks
 * that window's accessibility tree to a web area that carries the page address. The walk is capped
 * both by depth and by the number of elements visited, so a huge page ends it early instead of
 * holding the thread.
 */
#include "context/focused.hpp"

#include <chrono>
#include <deque>

#include "core/log.hpp"
#include "front_app/browser.hpp"

namespace vorbellix::context {

namespace {

constexpr double kTimeout = 0.5;
constexpr std::size_t kMostVisited = 600;
constexpr std::size_t kWebDepth = 14;
constexpr auto kSlowLookup = std::chrono::milliseconds(24);

}  // namespace

std::shared_ptr<platform::Element> focused_window(const platform::Desktop& desktop, std::int32_t pid) {
  if (!desktop.accessibility) return nullptr;
  auto app = desktop.accessibility->application(pid);
  if (!app) return nullptr;
  // Set before the first window query, so that query already runs under the limit.
  app->set_timeout(kTimeout);
  if (auto w = app->element("AXFocusedWindow")) return w;
  return app->element("AXMainWindow");
}

std::vector<std::shared_ptr<platform::Element>> find_web_area(const std::shared_ptr<platform::Element>& element,
                                                              std::string_view role, std::size_t max_depth) {
  std::vector<std::shared_ptr<platform::Element>> found;
  if (!element) return found;
  std::deque<std::pair<std::shared_ptr<platform::Element>, std::size_t>> queue{{element, 0}};
  std::size_t visited = 0;
  while (!queue.empty() && visited < kMostVisited) {
    auto [e, depth] = std::move(queue.front());
    queue.pop_front();
    ++visited;
    if (e->text("AXRole") == role) found.push_back(e);
    // The starting element has depth 0, and an element at max_depth is still tested for its role
    // but not asked for its children.
    if (depth < max_depth) {
      for (auto& child : e->children()) queue.emplace_back(std::move(child), depth + 1);
    }
  }
  return found;
}

std::optional<std::string> browser_url(const std::shared_ptr<platform::Element>& window) {
  for (const auto& area : find_web_area(window, "AXWebArea", kWebDepth)) {
    if (auto url = area->text("AXURL")) return url;
  }
  return std::nullopt;
}

void read_page_address(const platform::Desktop& desktop, core::Guarded<front_app::FrontApp>& record) {
  if (!desktop.workspace) return;
  const auto front = desktop.workspace->frontmost();
  if (!front || !front->bundle_id || !front_app::browser_bundle_id(*front->bundle_id)) return;
  const auto started = std::chrono::steady_clock::now();
  const auto url = browser_url(focused_window(desktop, front->pid));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (took > kSlowLookup) core::log::info("vorbellix_lib::context", "reading the page address took {} ms", took.count());
  if (!url) return;
  // The lock is taken after the tree walk, so other users of the record do not wait on
  // accessibility calls. The identifier is compared again here because the front application can
  // change during the walk.
  if (auto g = record.lock()) {
    if ((*g)->bundle_id == front->bundle_id && !(*g)->page_url) (*g)->page_url = url;
  }
}

}  // namespace vorbellix::context
