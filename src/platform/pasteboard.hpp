#pragma once
// The system pasteboard (clipboard). The Linux implementation speaks to the X11 clipboard; the
// headless one keeps the text in memory.
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace vorbellix::platform {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // The text on the pasteboard, or nullopt when it holds none.
  virtual std::optional<std::string> read_text() = 0;
  // Replaces the pasteboard's contents with the text.
  virtual core::Status write_text(const std::string& text) = 0;
  // Counts every change of the contents (for "has it changed since" checks).
  virtual long change_count() = 0;
};

namespace headless {

class MemoryPasteboard final : public Pasteboard {
 public:
  std::optional<std::string> read_text() override { return text_; }
  core::Status write_text(const std::string& text) override {
    if (fail_writes_) return core::fail("pasteboard refused the text");
    text_ = text;
    ++changes_;
    return {};
  }
  long change_count() override { return changes_; }
  void set_fail_writes(bool on) { fail_writes_ = on; }

 private:
  std::optional<std::string> text_;
  long changes_ = 0;
  bool fail_writes_ = false;
};

}  // namespace headless
}  // namespace vorbellix::platform
