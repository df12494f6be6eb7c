/*
 * Turns a transcript into pasteboard flavours. The text goes from write_pasteboard through
 * html_flavour to classify_lines, whose line kinds decide both whether there is an HTML flavour
 * and which markup it gets. The plain text is written unchanged either way, and nothing is kept
 * between calls.
 */
#include "inject/rich.hpp"

#include "text/white_space.hpp"
#include "text/words.hpp"

namespace vorbellix::inject::rich {

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

Line classify(std::string_view line) {
  const std::string_view rest = text::trim_start(line);
  if (rest.empty()) return {LineKind::Blank, ""};
  // Each marker includes its space, so "-5 degrees" stays plain text while "- milk" becomes the
  // bullet "milk".
  for (const std::string_view marker : {std::string_view("- "), std::string_view("* "), std::string_view("\u2022 ")}) {
    if (rest.starts_with(marker)) return {LineKind::Bullet, std::string(text::trim(rest.substr(marker.size())))};
  }
  std::size_t digits = 0;
  while (digits < rest.size() && ascii_digit(rest[digits])) ++digits;
  // With at most three digits, "12) milk" is an item but "2024. " opens plain text. The size check
  // comes first because it keeps both index reads in range.
  if (digits >= 1 && digits <= 3 && rest.size() >= digits + 2 && (rest[digits] == '.' || rest[digits] == ')') &&
      rest[digits + 1] == ' ') {
    return {LineKind::Numbered, std::string(text::trim(rest.substr(digits + 2)))};
  }
  return {LineKind::Plain, std::string(text::trim(line))};
}

}  // namespace

std::vector<Line> classify_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (true) {
    // The text after the last newline counts as a line too: "a\n" gives a plain and a blank line,
    // and empty text gives one blank line.
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(classify(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string escape_html(std::string_view text) {
  std::string out(text);
  // The ampersand goes first; later, it would escape the entities just made and turn "<" into
  // "&amp;lt;".
  text::replace_all(out, "&", "&amp;");
  text::replace_all(out, "<", "&lt;");
  text::replace_all(out, ">", "&gt;");
  return out;
}

std::optional<std::string> html_flavour(std::string_view text) {
  const std::vector<Line> lines = classify_lines(text);
  std::size_t list_lines = 0;
  for (const Line& l : lines) list_lines += l.kind == LineKind::Bullet || l.kind == LineKind::Numbered;
  if (list_lines < 2) return std::nullopt;

  std::string body;
  std::string_view open;  // "", "ul" or "ol"
  bool paragraph = false;
  auto close_list = [&] {
    if (open.empty()) return;
    body += "</" + std::string(open) + ">";
    open = {};
  };
  for (const Line& l : lines) {
    switch (l.kind) {
      case LineKind::Bullet:
      case LineKind::Numbered: {
        const std::string_view tag = l.kind == LineKind::Bullet ? "ul" : "ol";
        // A change of list kind closes the open list: "- a" then "1. b" gives a `ul` with one item
        // followed by an `ol` with one.
        if (open != tag) {
          close_list();
          body += "<" + std::string(tag) + ">";
          open = tag;
        }
        body += "<li>" + escape_html(l.item) + "</li>";
        paragraph = false;
        break;
      }
      case LineKind::Plain:
        close_list();
        if (paragraph) body += "<br>";
        body += escape_html(l.item);
        paragraph = true;
        break;
      case LineKind::Blank:
        close_list();
        // Only the first blank line after plain text adds a break, since `paragraph` is then
        // false.
        if (paragraph) body += "<br><br>";
        paragraph = false;
        break;
    }
  }
  // A text that ends in a list still has it open here.
  close_list();
  return "<meta charset=\"utf-8\"><div style=\"font: inherit;\">" + body + "</div>";
}

std::expected<long, InjectError> write_pasteboard(platform::Pasteboard& pasteboard, std::string_view text) {
  platform::PasteboardItem item;
  item.flavours.emplace_back(std::string(platform::kPlainTextType), std::string(text));
  if (auto html = html_flavour(text)) item.flavours.emplace_back(std::string(platform::kHtmlType), std::move(*html));
  if (!pasteboard.write({item})) {
    return std::unexpected(InjectError{InjectError::Kind::ClipboardFailed, "NSPasteboard rejected the transcript"});
  }
  return pasteboard.change_count();
}

}  // namespace vorbellix::inject::rich
