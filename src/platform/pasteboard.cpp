#include "platform/pasteboard.hpp"

namespace vorbellix::platform {

std::optional<std::string> Pasteboard::read_text() {
  for (const PasteboardItem& item : items()) {
    for (const auto& [type, data] : item.flavours) {
      if (type == kPlainTextType) return data;
    }
  }
  return std::nullopt;
}

core::Status Pasteboard::write_text(const std::string& text) {
  return write({PasteboardItem{{{std::string(kPlainTextType), text}}}});
}

namespace headless {

core::Status MemoryPasteboard::write(const std::vector<PasteboardItem>& items) {
  // A refused write still cleared the old contents, as a system pasteboard does.
  items_.clear();
  ++changes_;
  if (fail_writes_) return core::fail("pasteboard refused the text");
  items_ = items;
  return {};
}

void MemoryPasteboard::foreign_write(std::vector<PasteboardItem> items) {
  items_ = std::move(items);
  ++changes_;
}

}  // namespace headless
}  // namespace vorbellix::platform
