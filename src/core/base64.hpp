#pragma once
// Base64 encoding and decoding (in plain code: no library is loaded for it).
#include <optional>
#include <string>
#include <string_view>

namespace vorbellix::core {

// The URL-safe alphabet ("-" and "_") without "=" padding (RFC 4648 section 5); any other byte,
// padding included, or an impossible length gives nothing.
std::optional<std::string> base64url_decode(std::string_view text);
// The bytes in the URL-safe alphabet without padding.
std::string base64url_encode(std::string_view bytes);

// The standard alphabet ("+" and "/") with "=" padding (RFC 4648 section 4).
std::string base64_encode(std::string_view bytes);
// The standard alphabet with the padding the length needs; anything else gives nothing.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vorbellix::core
