/*
 * Builds a Desktop with nothing running on it: no front app, no keyboard layout, and key events
 * that fail to open with a message. Only the pasteboard works, and each call makes a new one.
 */
#include "platform/headless/empty_desktop.hpp"

#include <memory>

namespace vorbellix::platform::headless {

namespace {

class NoLayout final : public KeyboardLayout {
 public:
  std::expected<std::vector<std::u16string>, LayoutError> command_characters() override {
    return std::unexpected(LayoutError::NoLayout);
  }
  std::optional<std::string> input_language() override { return std::nullopt; }
};

class NoWorkspace final : public Workspace {
 public:
  std::optional<RunningApp> frontmost() override { return std::nullopt; }
};

}  // namespace

Desktop empty_desktop() {
  Desktop out;
  out.pasteboard = std::make_shared<MemoryPasteboard>();
  out.open_key_events = []() -> core::Result<std::shared_ptr<KeyEvents>> {
    return core::fail("no desktop is connected yet");
  };
  out.layout = std::make_shared<NoLayout>();
  out.workspace = std::make_shared<NoWorkspace>();
  // The remaining members, accessibility among them, keep the defaults that Desktop gives them.
  return out;
}

}  // namespace vorbellix::platform::headless
