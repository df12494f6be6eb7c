#include "calendar/fields.hpp"

#include "core/ascii.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::calendar::fields {

namespace {

bool ends_link_run(char32_t c) {
  return text::is_white_space(c) || c == U'"' || c == U'\'' || c == U'<' || c == U'>' || c == U'`';
}

bool trailing_link_mark(char c) {
  switch (c) {
    case ',': case '.': case '!': case '?': case ')': case ']': case '}': case '*': case ':': case ';': case '>':
      return true;
    default: return false;
  }
}

}  // namespace

std::optional<std::string> conference_url(std::string_view text, const LinkRules& rules) {
  // Lowering ASCII letters keeps every byte in place, so positions found in the copy are valid in
  // the original text.
  const std::string lower = core::ascii::lower(text);
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = lower.find("https://", from);
    if (at == std::string::npos) return std::nullopt;
    std::size_t end = at;
    while (end < text.size()) {
      const auto ch = text::decode_at(text, end);
      // A zero length must stop the loop, which would otherwise never advance.
      if (ch.len == 0 || ends_link_run(ch.cp)) break;
      end += ch.len;
    }
    std::string_view run = text.substr(at, end - at);
    while (!run.empty() && trailing_link_mark(run.back())) run.remove_suffix(1);
    // Without a names_platform rule no link is accepted; calling the empty function would throw.
    if (const auto link = front_app::parse_meeting_link(run);
        link && link->secure && rules.names_platform && rules.names_platform(*link))
      return std::string(run);
    // Skips only the scheme, not the whole rejected run, so a meeting link embedded in another
    // link is still tried.
    from = at + 8;
  }
}

std::optional<std::string> email_from_mailto(std::string_view text) {
  constexpr std::string_view kScheme = "mailto:";
  if (text.size() < kScheme.size() || core::ascii::lower(text.substr(0, kScheme.size())) != kScheme)
    return std::nullopt;
  std::string_view rest = text.substr(kScheme.size());
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty()) return std::nullopt;
  std::string address;
  for (std::size_t i = 0; i < rest.size();) {
    if (rest.substr(i, 3) == "%40") {
      address += '@';
      i += 3;
    } else {
      address += rest[i++];
    }
  }
  const auto trimmed = text::trim(address);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace vorbellix::calendar::fields
