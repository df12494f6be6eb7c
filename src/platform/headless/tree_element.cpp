/*
 * Builds in-memory accessibility trees from JSON and answers the Element interface from them.
 * from_text parses the text, from_json recurses through the nodes, and add links a child to its
 * parent. Apart from is_settable, the Element methods defined here go through count, which tallies
 * the call and waits out the delay in the TreeStats that from_json hands to every node. Presses
 * and successful text writes also call the hooks kept there. TreeAccessibility looks up an
 * application's root by process id.
 */
#include "platform/headless/tree_element.hpp"

#include <deque>
#include <thread>

#include "core/json.hpp"

namespace vorbellix::platform::headless {

namespace {

// Turns a short key into its attribute name, so "id" is stored as "AXDOMIdentifier". A key outside
// the table passes through unchanged, which lets a tree use full names such as "AXTitle" directly.
std::string tree_attr_name(const std::string& key) {
  static const std::map<std::string, std::string, std::less<>> kShort = {
      {"title", "AXTitle"}, {"description", "AXDescription"}, {"value", "AXValue"},     {"help", "AXHelp"},
      {"url", "AXURL"},     {"id", "AXDOMIdentifier"},       {"placeholder", "AXPlaceholderValue"}};
  auto it = kShort.find(key);
  return it == kShort.end() ? key : it->second;
}

}  // namespace

std::shared_ptr<TreeElement> TreeElement::from_json(const core::json::Json& node, std::shared_ptr<TreeStats> stats) {
  std::string role = node.is_object() && node.contains("role") && node["role"].is_string() ? node["role"].get<std::string>() : "";
  auto e = std::make_shared<TreeElement>(stats, role);
  // A node that is not an object still gives an element, with an empty role and nothing else, so
  // callers never get null.
  if (!node.is_object()) return e;
  for (const auto& [key, value] : node.items()) {
    if (key == "role") continue;
    if (key == "children" || key == "windows" || key == "tabs") {
      if (!value.is_array()) continue;
      for (const auto& child : value) {
        auto c = from_json(child, stats);
        // Tabs stay out of kids, so find and children do not reach them, and their parent has to
        // be set here. A window goes through add as well and is therefore also a child.
        if (key == "tabs") {
          e->tabs.push_back(c);
          c->parent = e;
        } else {
          if (key == "windows") e->windows.push_back(c);
          e->add(c);
        }
      }
    } else if (key == "classes" && value.is_array()) {
      for (const auto& c : value)
        if (c.is_string()) e->classes.push_back(c.get<std::string>());
    } else if (key == "read_only" && value.is_boolean()) {
      e->read_only = value.get<bool>();
    } else if (value.is_string()) {
      e->attrs_[tree_attr_name(key)] = value.get<std::string>();
    }
  }
  if (!e->windows.empty()) e->focused_window = e->windows.front();
  return e;
}

core::Result<std::shared_ptr<TreeElement>> TreeElement::from_text(std::string_view json, std::shared_ptr<TreeStats> stats) {
  auto parsed = core::json::Json::parse(json, nullptr, false);
  if (parsed.is_discarded()) return core::fail("the tree is not JSON");
  return from_json(parsed, std::move(stats));
}

std::shared_ptr<TreeElement> TreeElement::add(std::shared_ptr<TreeElement> child) {
  // The link upwards is weak because the parent already owns the child through kids; a shared one
  // would form a cycle and leak the tree. It is empty if this element is not held by a shared_ptr.
  child->parent = weak_from_this();
  kids.push_back(child);
  return child;
}

void TreeElement::set_attr(std::string name, std::string value) { attrs_[std::move(name)] = std::move(value); }

std::shared_ptr<TreeElement> TreeElement::find(std::string_view attribute, std::string_view value) {
  std::deque<std::shared_ptr<TreeElement>> queue{shared_from_this()};
  while (!queue.empty()) {
    auto e = queue.front();
    queue.pop_front();
    // The role lives outside attrs_, so it needs its own comparison. The search reads the fields
    // directly and leaves the read count alone.
    if (attribute == "AXRole" ? e->role_ == value : (e->attrs_.contains(attribute) && e->attrs_.find(attribute)->second == value))
      return e;
    for (auto& k : e->kids) queue.push_back(k);
  }
  return nullptr;
}

void TreeElement::count() {
  if (!stats_) return;
  stats_->reads.fetch_add(1);
  if (stats_->delay.count() > 0) std::this_thread::sleep_for(stats_->delay);
}

std::optional<std::string> TreeElement::text(std::string_view attribute) {
  count();
  if (attribute == "AXRole") return role_.empty() ? std::nullopt : std::optional<std::string>(role_);
  auto it = attrs_.find(attribute);
  if (it == attrs_.end()) return std::nullopt;
  return it->second;
}

// Goes through text, so one call counts as one read. std::stoll accepts a leading number, so
// "12px" gives 12, while "abc" or an out-of-range value throws and becomes nullopt.
std::optional<std::int64_t> TreeElement::number(std::string_view attribute) {
  auto t = text(attribute);
  if (!t) return std::nullopt;
  try {
    return std::stoll(*t);
  } catch (...) {
    return std::nullopt;
  }
}

std::shared_ptr<Element> TreeElement::element(std::string_view attribute) {
  count();
  if (attribute == "AXParent") return parent.lock();
  if (attribute == "AXFocusedWindow" || attribute == "AXMainWindow") return focused_window;
  return nullptr;
}

std::vector<std::shared_ptr<Element>> TreeElement::children() {
  count();
  return {kids.begin(), kids.end()};
}

std::vector<std::string> TreeElement::dom_classes() {
  count();
  return classes;
}

bool TreeElement::is_settable(std::string_view attribute) { return attribute == "AXValue" ? !read_only : true; }

bool TreeElement::set_text(std::string_view attribute, std::string_view value) {
  count();
  // A refused write has already been counted, but it changes nothing and does not reach on_set. An
  // accepted one is stored first, so the hook sees the new value.
  if (attribute == "AXValue" && read_only) return false;
  attrs_[std::string(attribute)] = std::string(value);
  if (stats_ && stats_->on_set) stats_->on_set(*this, attribute, value);
  return true;
}

bool TreeElement::set_flag(std::string_view attribute, bool value) {
  count();
  flags[std::string(attribute)] = value;
  return true;
}

std::vector<std::shared_ptr<Element>> TreeElement::elements(std::string_view attribute) {
  count();
  if (attribute == "AXWindows") return {windows.begin(), windows.end()};
  if (attribute == "AXTabs") return {tabs.begin(), tabs.end()};
  if (attribute == "AXChildren") return {kids.begin(), kids.end()};
  return {};
}

bool TreeElement::perform(std::string_view action) {
  count();
  if (action != "AXPress") return false;
  if (stats_) {
    stats_->presses.fetch_add(1);
    if (stats_->on_press) stats_->on_press(*this);
  }
  return true;
}

std::shared_ptr<Element> TreeAccessibility::application(std::int32_t pid) {
  // The lock covers only the map lookup; the returned shared_ptr keeps the tree alive afterwards.
  std::lock_guard<std::mutex> l(m);
  auto it = apps.find(pid);
  return it == apps.end() ? nullptr : it->second;
}

}  // namespace vorbellix::platform::headless
