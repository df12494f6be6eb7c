#pragma once
// The pasteboard writer: the text as plain text, plus an HTML flavour with real lists when the
// text holds at least two bullet or numbered lines, so rich editors paste a list.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inject/injector.hpp"
#include "platform/pasteboard.hpp"

namespace vorbellix::inject::rich {

enum class LineKind : std::uint8_t { Bullet = 0, Numbered = 1, Plain = 2, Blank = 3 };

struct Line {
  LineKind kind = LineKind::Plain;
  std::string item;  // trimmed; for list lines without the marker
  bool operator==(const Line&) const = default;
};

std::vector<Line> classify_lines(std::string_view text);
std::string escape_html(std::string_view text);
// The HTML flavour of the text, or nothing when fewer than two lines are list lines.
std::optional<std::string> html_flavour(std::string_view text);

// Clears the pasteboard and writes the text (and its HTML flavour); the change count after the
// write, or ClipboardFailed "NSPasteboard rejected the transcript".
[[nodiscard]] std::expected<long, InjectError> write_pasteboard(platform::Pasteboard& pasteboard, std::string_view text);

}  // namespace vorbellix::inject::rich
