#pragma once
// Element trees written as JSON, for tests and benchmarks of code that walks other applications'
// windows. A node is an object: "role", any attribute as a text ("AXTitle", "AXURL",
// "AXDOMIdentifier", …, or the short keys "title", "description", "value", "help", "url", "id",
// "placeholder"), "classes" (a list of texts), "children" (a list of nodes), "windows" (for an
// application: its window nodes, also its children) and "tabs". Every attribute read is counted
// and may wait a fixed delay, like a slow application.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json_fwd.hpp"
#include "platform/accessibility.hpp"

namespace vorbellix::platform::headless {

struct TreeStats {
  std::atomic<int> reads{0};
  std::atomic<int> presses{0};
  std::chrono::milliseconds delay{0};
  // Called on every press with the pressed element (may change the tree).
  std::function<void(class TreeElement&)> on_press;
  // Called on every successful set of a text attribute.
  std::function<void(class TreeElement&, std::string_view, std::string_view)> on_set;
};

class TreeElement final : public Element, public std::enable_shared_from_this<TreeElement> {
 public:
  TreeElement(std::shared_ptr<TreeStats> stats, std::string role) : stats_(std::move(stats)), role_(std::move(role)) {}

  // The tree of one JSON node (its whole subtree), parents linked.
  static std::shared_ptr<TreeElement> from_json(const core::json::Json& node, std::shared_ptr<TreeStats> stats);
  [[nodiscard]] static core::Result<std::shared_ptr<TreeElement>> from_text(std::string_view json, std::shared_ptr<TreeStats> stats);

  std::shared_ptr<TreeElement> add(std::shared_ptr<TreeElement> child);
  void set_attr(std::string name, std::string value);
  // The first element of the subtree (breadth-first) whose attribute equals the value.
  std::shared_ptr<TreeElement> find(std::string_view attribute, std::string_view value);
  const std::string& role() const { return role_; }
  std::vector<std::shared_ptr<TreeElement>> kids;
  std::vector<std::shared_ptr<TreeElement>> windows;
  std::vector<std::shared_ptr<TreeElement>> tabs;
  std::vector<std::string> classes;
  std::map<std::string, bool, std::less<>> flags;
  // "AXValue" writes are refused.
  bool read_only = false;
  double timeout = 0;

  std::optional<std::string> text(std::string_view attribute) override;
  std::optional<std::int64_t> number(std::string_view attribute) override;
  std::optional<TextRange> range(std::string_view) override { return std::nullopt; }
  std::optional<ValuePair> value_pair(std::string_view) override { return std::nullopt; }
  std::optional<std::string> string_for_range(TextRange) override { return std::nullopt; }
  std::shared_ptr<Element> element(std::string_view attribute) override;
  std::vector<std::shared_ptr<Element>> children() override;
  std::vector<std::string> dom_classes() override;
  bool is_settable(std::string_view attribute) override;
  bool set_text(std::string_view attribute, std::string_view value) override;
  bool set_flag(std::string_view attribute, bool value) override;
  bool set_range(std::string_view, TextRange) override { return false; }
  void set_timeout(double seconds) override { timeout = seconds; }
  std::vector<std::shared_ptr<Element>> elements(std::string_view attribute) override;
  bool perform(std::string_view action) override;

  std::weak_ptr<TreeElement> parent;
  std::shared_ptr<TreeElement> focused_window;

 private:
  void count();
  std::shared_ptr<TreeStats> stats_;
  std::string role_;
  std::map<std::string, std::string, std::less<>> attrs_;
};

// Applications by process id over JSON trees.
class TreeAccessibility final : public Accessibility {
 public:
  std::mutex m;
  std::map<std::int32_t, std::shared_ptr<TreeElement>> apps;
  bool trusted() override { return true; }
  std::shared_ptr<Element> system_wide() override { return nullptr; }
  std::shared_ptr<Element> application(std::int32_t pid) override;
};

}  // namespace vorbellix::platform::headless
