#pragma once
// The text-insertion interface: a clipboard paste, a write of the focused element's selected text
// through Accessibility ("ax"), or synthesised key presses ("keystroke"). Runs on the main thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorbellix::inject {

struct InjectOptions {
  std::optional<std::string> target_app;  // shown as "the focused app" when absent
  std::uint64_t paste_delay_ms = 40;
  bool restore_clipboard = true;
};

struct InjectError {
  enum class Kind { AccessibilityDenied, NoFocusedTextElement, PasteNotConfirmed, ClipboardFailed, Failed };
  Kind kind = Kind::Failed;
  std::string detail;  // the application name or the underlying error text

  std::string message() const {
    switch (kind) {
      case Kind::AccessibilityDenied: return "accessibility permission is not granted";
      case Kind::NoFocusedTextElement: return "no focused text element in " + detail;
      case Kind::PasteNotConfirmed: return "the paste was never confirmed by " + detail;
      case Kind::ClipboardFailed: return "clipboard error: " + detail;
      case Kind::Failed: return "injection failed: " + detail;
    }
    return detail;
  }
};

class Injector {
 public:
  virtual ~Injector() = default;
  // "clipboard", "ax" or "keystroke".
  virtual std::string_view name() const = 0;
  virtual bool is_available() = 0;
  virtual std::expected<void, InjectError> inject(const std::string& text, const InjectOptions& options) = 0;
};

}  // namespace vorbellix::inject
