#include "core/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "core/ascii.hpp"

namespace vorbellix::core::url {

namespace {

// The first character must be a letter, so "12:30" has no scheme, while "localhost:80" parses as
// scheme "localhost" with path "80".
bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::ranges::all_of(s, [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

}  // namespace

std::string lower_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon))) return std::string(text);
  return ascii::lower(text.substr(0, colon)) + std::string(text.substr(colon));
}

core::Result<Url> parse(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon))) {
    return core::fail(fmt::format("relative URL without a base: {}", text));
  }
  Url u;
  u.scheme = ascii::lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (!rest.starts_with("//")) {
    u.path = std::string(rest);
    return u;
  }
  u.has_authority = true;
  rest.remove_prefix(2);
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_userinfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  // A colon with "]" after it belongs to a bracketed IPv6 address: "[::1]" has no port, while
  // "[::1]:80" splits at its last colon.
  if (const auto pc = authority.rfind(':'); pc != std::string_view::npos && authority.find(']', pc) == std::string_view::npos) {
    host = authority.substr(0, pc);
    const std::string_view digits = authority.substr(pc + 1);
    if (!digits.empty()) {
      std::uint16_t port = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      // The 16-bit target makes 65536 fail as out of range, and the end check refuses "80a". A
      // bare "host:" skips this block and leaves the port unset.
      if (ec != std::errc{} || end != digits.data() + digits.size()) return core::fail(fmt::format("invalid port number: {}", text));
      u.port = port;
    }
  }
  if (host.empty() && (u.scheme == "http" || u.scheme == "https")) return core::fail(fmt::format("empty host: {}", text));
  u.host = ascii::lower(host);
  return u;
}

}  // namespace vorbellix::core::url
