/*
 * Builds the plain-text helpers on top of the virtual items() and write(), and implements the
 * in-memory pasteboard. There a paste is noted by comparing the change count with the one given to
 * expect_fetch().
 */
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
  // Counted before the refusal check, so a refused write also moves the count: from 4 to 5, with
  // no items left.
  ++changes_;
  if (fail_writes_) return core::fail("pasteboard refused the text");
  items_ = items;
  return {};
}

std::optional<std::vector<PasteboardItem>> MemoryPasteboard::snapshot() {
  if (unreadable_) return std::nullopt;
  return items_;
}

void MemoryPasteboard::expect_fetch(long change) {
  expected_ = change;
  taken_ = false;
}

Fetch MemoryPasteboard::wait_fetch(std::chrono::milliseconds) { return taken_ ? Fetch::Taken : Fetch::NotAsked; }

std::optional<std::string> MemoryPasteboard::take_text() {
  auto text = read_text();
  // After expect_fetch(3), a foreign write makes the count 4, so the text is still returned but
  // wait_fetch() answers NotAsked.
  if (text && expected_ == changes_) taken_ = true;
  return text;
}

void MemoryPasteboard::foreign_write(std::vector<PasteboardItem> items) {
  items_ = std::move(items);
  ++changes_;
}

}  // namespace headless
}  // namespace vorbellix::platform
