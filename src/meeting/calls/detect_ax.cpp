// The element-tree readers of the call helpers.
#include <pthread.h>

#include <deque>
#include <thread>

#include "core/runtime.hpp"
#include "meeting/calls/detect.hpp"
#include "text/case.hpp"
#include "text/utf8.hpp"

namespace vorbellix::meeting::calls::detect {

// Uses the sleep function carried in sys when there is one, so a caller can replace real waiting;
// otherwise the calling thread really sleeps.
void pause_for(const CallSystem& sys, std::chrono::milliseconds d) {
  if (sys.sleep) return sys.sleep(d);
  std::this_thread::sleep_for(d);
}

void name_this_thread(std::string_view name) {
  // Linux allows a thread name 15 bytes plus the terminator and rejects a longer one outright, so
  // the name is cut first. The copy also supplies the terminating zero that a string_view does not
  // promise.
  const std::string shortened(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shortened.c_str());
}

void spawn_named_task(std::string name, std::function<void()> body) {
  core::Runtime::global().spawn([name = std::move(name), body = std::move(body)] {
    // The task thread goes back to the runtime's pool afterwards under its own name.
    struct Renamed {
      // Sixteen bytes hold the longest name the system can return. The destructor puts it back
      // even when body throws.
      char before[16] = {};
      explicit Renamed(std::string_view name) {
        pthread_getname_np(pthread_self(), before, sizeof before);
        name_this_thread(name);
      }
      ~Renamed() { pthread_setname_np(pthread_self(), before); }
    } renamed(name);
    body();
  });
}

std::string lower_text(std::string_view text) { return vorbellix::text::lowercase_root_locale(text); }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

// Turns both a missing attribute and an empty one into nullopt, so callers need one test before
// using the text. Bytes that are not valid UTF-8 are replaced on the way out.
std::optional<std::string> ax_text_attr(vorbellix::platform::Element& e, std::string_view attribute) {
  auto v = e.text(attribute);
  if (!v) return std::nullopt;
  // An address is handed back even when empty; any other empty text is nothing.
  if (v->empty() && attribute != "AXURL") return std::nullopt;
  return vorbellix::text::lossy_utf8(*v);
}

// Joins whichever of the four attributes have text, in this order, with single spaces: description
// "Mute", no title and value "1" give "Mute 1".
std::string ax_label(vorbellix::platform::Element& e) {
  std::string out;
  for (std::string_view a : {"AXDescription", "AXTitle", "AXValue", "AXHelp"}) {
    auto t = ax_text_attr(e, a);
    if (!t) continue;
    if (!out.empty()) out += ' ';
    out += *t;
  }
  return out;
}

// Null entries are dropped here, which lets the tree walks dereference each child unchecked.
std::vector<ElementRef> ax_children(vorbellix::platform::Element& e) {
  std::vector<ElementRef> out = e.children();
  std::erase(out, nullptr);
  return out;
}

std::vector<std::string> ax_dom_classes(vorbellix::platform::Element& e) {
  std::vector<std::string> out = e.dom_classes();
  for (std::string& c : out) c = vorbellix::text::lossy_utf8(c);
  return out;
}

// For Meet and Teams the result holds web areas inside the windows, not the windows themselves;
// other platforms get their plain window list.
std::vector<ElementRef> call_windows(vorbellix::platform::Element& app, CallPlatform platform) {
  std::vector<ElementRef> windows = app.elements("AXWindows");
  std::erase(windows, nullptr);
  if (platform != CallPlatform::GoogleMeet && platform != CallPlatform::Teams) return windows;
  const std::string_view needle = platform == CallPlatform::GoogleMeet ? "meet.google.com" : "teams.";
  std::vector<ElementRef> kept;
  for (const ElementRef& window : windows) {
    bool meet_window = false;
    if (platform == CallPlatform::GoogleMeet) {
      auto title = ax_text_attr(*window, "AXTitle");
      meet_window = title && title->size() > 3 && title->starts_with("Meet");
    }
    std::deque<std::pair<ElementRef, int>> queue{{window, 0}};
    int seen = 0;
    while (!queue.empty() && seen < 400) {
      auto [e, depth] = std::move(queue.front());
      queue.pop_front();
      // The queue is breadth first, so depths never decrease along it: once one element is past
      // 16, the rest are too, and the walk can stop.
      if (depth > 16) break;
      ++seen;
      if (ax_text_attr(*e, "AXRole").value_or("") == "AXWebArea") {
        auto url = ax_text_attr(*e, "AXURL");
        if (url && (url->find(needle) != std::string::npos || (meet_window && *url == "about:blank"))) kept.push_back(e);
        // A web area is never entered, matching or not, which keeps page content out of the 400
        // elements allowed per window.
        continue;
      }
      for (ElementRef& c : ax_children(*e)) queue.emplace_back(std::move(c), depth + 1);
    }
  }
  // Teams falls back to its plain windows when no web area matched; Meet returns an empty list
  // instead.
  if (platform == CallPlatform::Teams && kept.empty()) {
    kept = app.elements("AXWindows");
    std::erase(kept, nullptr);
  }
  return kept;
}

}  // namespace vorbellix::meeting::calls::detect
