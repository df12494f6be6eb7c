#pragma once
// The text-insertion interface: a clipboard paste, a write of the focused element's selected text
// through Accessibility ("ax"), or synthesised key presses ("keystroke"). Runs on the main thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.hpp"
#include "platform/key_events.hpp"
#include "settings/injection.hpp"

namespace vorbellix::inject {

using settings::InjectionStrategy;

// "Clipboard", "Ax" or "Keystroke": how log lines name a strategy.
std::string_view strategy_variant_name(InjectionStrategy strategy);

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

inline std::string failure_text(const InjectError& error) { return error.message(); }
inline std::unexpected<InjectError> failed(std::string detail) {
  return std::unexpected(InjectError{InjectError::Kind::Failed, std::move(detail)});
}

class Injector {
 public:
  virtual ~Injector() = default;
  // "clipboard", "ax" or "keystroke".
  virtual std::string_view name() const = 0;
  virtual bool is_available() = 0;
  [[nodiscard]] virtual std::expected<void, InjectError> inject(const std::string& text, const InjectOptions& options) = 0;
};

// The shared handle of the key-event library. Its lock ("input backend") is held for one whole key
// sequence (a paste chord, one Return or Tab), so sequences of two callers never interleave.
class KeyEventBackend {
 public:
  explicit KeyEventBackend(std::shared_ptr<platform::KeyEvents> events) : events(std::string("input backend"), std::move(events)) {}
  core::Guarded<std::shared_ptr<platform::KeyEvents>> events;
};

}  // namespace vorbellix::inject
