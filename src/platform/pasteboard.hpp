#pragma once
// The system pasteboard (clipboard). A pasteboard holds items, each a list of (type, data) pairs,
// one pair per flavour of the same content; the change count goes up with every change of owner
// or contents, ours and everyone else's. The Linux implementation owns the X11 CLIPBOARD
// selection while it holds our contents; the headless one keeps the items in memory.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace vorbellix::platform {

// The flavours the program writes itself.
inline constexpr std::string_view kPlainTextType = "text/plain;charset=utf-8";
inline constexpr std::string_view kHtmlType = "text/html";

struct PasteboardItem {
  std::vector<std::pair<std::string, std::string>> flavours;  // (type, data) in the owner's order
  bool operator==(const PasteboardItem&) const = default;
};

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Every item with every flavour whose data could be read, in order.
  virtual std::vector<PasteboardItem> items() = 0;
  // Replaces the whole contents with the items (none: an empty pasteboard).
  virtual core::Status write(const std::vector<PasteboardItem>& items) = 0;
  // Counts every change of the contents (for "has it changed since" checks).
  virtual long change_count() = 0;

  // The plain-text flavour of the first item that has one, or nullopt when none does.
  std::optional<std::string> read_text();
  // Replaces the contents with the text as its only flavour.
  core::Status write_text(const std::string& text);
};

namespace headless {

class MemoryPasteboard final : public Pasteboard {
 public:
  std::vector<PasteboardItem> items() override { return items_; }
  core::Status write(const std::vector<PasteboardItem>& items) override;
  long change_count() override { return changes_; }
  void set_fail_writes(bool on) { fail_writes_ = on; }
  // Another application writes: the contents change and so does the count.
  void foreign_write(std::vector<PasteboardItem> items);

 private:
  std::vector<PasteboardItem> items_;
  long changes_ = 0;
  bool fail_writes_ = false;
};

}  // namespace headless
}  // namespace vorbellix::platform
