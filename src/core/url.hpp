#pragma once
// Absolute URLs split into their parts, enough to tell where a page or a link points.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vorbellix::core::url {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case; empty for URLs without an authority ("mailto:", "data:")
  std::optional<std::uint16_t> port;
  std::string path;    // from the first "/" after the authority, query and fragment cut off
  bool has_authority = false;
  bool has_userinfo = false;  // "user@" before the host
};

// Parses "scheme://host[:port][/path][?query][#fragment]" or "scheme:rest".
[[nodiscard]] core::Result<Url> parse(std::string_view text);

// The address with its scheme in lower case (schemes compare without case: "HTTPS:" is "https:");
// text without a valid scheme is returned as it is.
std::string lower_scheme(std::string_view text);

}  // namespace vorbellix::core::url
