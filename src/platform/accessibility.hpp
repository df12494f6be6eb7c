#pragma once
// The element tree of the desktop's accessibility service, as the insertion code reads it:
// elements answer attributes named as the code names them ("AXRole", "AXValue", "AXSelectedText",
// "AXSelectedTextRange", "AXNumberOfCharacters", "AXTitle", "AXDescription", "AXFocusedUIElement",
// "AXFocusedWindow", "AXMainWindow", "AXParent", "AXURL", "AXManualAccessibility", "AXPosition",
// "AXSize"). Text ranges
// and counts are in UTF-16 code units, whatever the service counts in.
//
// Roles come as those names too: a password field answers "AXSecureTextField" for its role, and
// its text is never handed out.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorbellix::platform {

struct TextRange {
  std::int64_t location = 0;
  std::int64_t length = 0;
  bool operator==(const TextRange&) const = default;
};

inline constexpr std::string_view kSecureTextField = "AXSecureTextField";

// What a geometry attribute holds: "AXPosition" a point (the element's top-left corner) and
// "AXSize" a size, in screen points with y growing downward from the top of the first screen.
enum class ValueKind : int { Point = 1, Size = 2 };

struct ValuePair {
  ValueKind kind = ValueKind::Point;
  double first = 0;   // x, or the width
  double second = 0;  // y, or the height
  bool operator==(const ValuePair&) const = default;
};

class Element {
 public:
  virtual ~Element() = default;
  // Any failure reads as nothing.
  virtual std::optional<std::string> text(std::string_view attribute) = 0;
  virtual std::optional<std::int64_t> number(std::string_view attribute) = 0;
  virtual std::optional<TextRange> range(std::string_view attribute) = 0;
  virtual std::optional<ValuePair> value_pair(std::string_view attribute) = 0;
  virtual std::optional<std::string> string_for_range(TextRange range) = 0;
  virtual std::shared_ptr<Element> element(std::string_view attribute) = 0;
  virtual std::vector<std::shared_ptr<Element>> children() = 0;
  virtual std::vector<std::string> dom_classes() = 0;
  virtual bool is_settable(std::string_view attribute) = 0;
  virtual bool set_text(std::string_view attribute, std::string_view value) = 0;
  virtual bool set_flag(std::string_view attribute, bool value) = 0;
  // Sets a range attribute ("AXSelectedTextRange": selects that stretch of the text).
  virtual bool set_range(std::string_view attribute, TextRange range) = 0;
  // How long one call may wait for the application to answer.
  virtual void set_timeout(double seconds) = 0;
  // A list attribute ("AXWindows" of an application, "AXTabs" of a tab group); empty when absent.
  virtual std::vector<std::shared_ptr<Element>> elements(std::string_view attribute) {
    (void)attribute;
    return {};
  }
  // Performs an action ("AXPress"); false when the element offers none or it failed.
  virtual bool perform(std::string_view action) {
    (void)action;
    return false;
  }
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // Whether this process may read and write other applications' elements.
  virtual bool trusted() = 0;
  // The system-wide element: its "AXFocusedUIElement" is the focused element of any application.
  virtual std::shared_ptr<Element> system_wide() = 0;
  // The application element of a running process, or nothing.
  virtual std::shared_ptr<Element> application(std::int32_t pid) = 0;
};

}  // namespace vorbellix::platform
