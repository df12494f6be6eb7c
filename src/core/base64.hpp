#pragma once
// Base64 coding (OpenSSL underneath).
#include <optional>
#include <string>
#include <string_view>

namespace vorbellix::core {

// The URL-safe alphabet ("-" and "_") without "=" padding (RFC 4648 section 5); any other byte,
// padding included, or an impossible length gives nothing.
std::optional<std::string> base64url_decode(std::string_view text);
// The bytes in the URL-safe alphabet without padding.
std::string base64url_encode(std::string_view bytes);

}  // namespace vorbellix::core
