#pragma once
// The system pasteboard (clipboard). A pasteboard holds items, each a list of (type, data) pairs,
// one pair per flavour of the same content; the change count goes up with every change of owner
// or contents, ours and everyone else's. The Linux implementation owns the X11 CLIPBOARD
// selection while it holds our contents; the headless one keeps the items in memory.
//
// A paste goes through the pasteboard lazily: the target application fetches our contents when it
// handles the paste chord, which can be long after the chord was sent. `expect_fetch` before the
// chord and `wait_fetch` after it tell whether (and when) the focused application took them, so
// the earlier contents are put back only once it has.
#include <chrono>
#include <cstdint>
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

// How the focused application's fetch of our contents went.
enum class Fetch : std::uint8_t {
  Taken,     // it took one flavour of them to its end
  NotAsked,  // it did not ask for them (or the pasteboard changed owner first)
  Stopped,   // it asked, but the transfer ended before the last byte
};

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Every item with every flavour whose data could be read, in order.
  virtual std::vector<PasteboardItem> items() = 0;
  // Replaces the whole contents with the items (none: an empty pasteboard).
  [[nodiscard]] virtual core::Status write(const std::vector<PasteboardItem>& items) = 0;
  // Counts every change of the contents (for "has it changed since" checks).
  virtual long change_count() = 0;
  // The contents to put back after a paste: none when an owner holds them but could not be read,
  // which is not the same as an empty pasteboard. May hold fewer flavours than `items` would when
  // the owner is slow; the plain text is read first.
  virtual std::optional<std::vector<PasteboardItem>> snapshot() = 0;
  // From now on, watch for the application with the keyboard focus fetching the contents of
  // change `change` (a count our own write returned).
  virtual void expect_fetch(long change) = 0;
  // Waits for the fetch expected last, at most `limit` for it to begin (a transfer in pieces that
  // keeps moving may take longer to end).
  virtual Fetch wait_fetch(std::chrono::milliseconds limit) = 0;

  // The plain-text flavour of the first item that has one, or nullopt when none does.
  std::optional<std::string> read_text();
  // Replaces the contents with the text as its only flavour.
  [[nodiscard]] core::Status write_text(const std::string& text);
};

namespace headless {

class MemoryPasteboard final : public Pasteboard {
 public:
  std::vector<PasteboardItem> items() override { return items_; }
  [[nodiscard]] core::Status write(const std::vector<PasteboardItem>& items) override;
  long change_count() override { return changes_; }
  std::optional<std::vector<PasteboardItem>> snapshot() override;
  void expect_fetch(long change) override;
  Fetch wait_fetch(std::chrono::milliseconds) override;
  void set_fail_writes(bool on) { fail_writes_ = on; }
  // The owner cannot be read: a snapshot gives none.
  void set_unreadable(bool on) { unreadable_ = on; }
  // Another application writes: the contents change and so does the count.
  void foreign_write(std::vector<PasteboardItem> items);
  // An application pastes: the plain text it takes, the fetch `wait_fetch` looks for.
  std::optional<std::string> take_text();

 private:
  std::vector<PasteboardItem> items_;
  long changes_ = 0;
  bool fail_writes_ = false;
  bool unreadable_ = false;
  std::optional<long> expected_;  // the change a paste waits to be fetched
  bool taken_ = false;
};

}  // namespace headless
}  // namespace vorbellix::platform
