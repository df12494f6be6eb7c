#pragma once
// Content types of served files: ".svg" by name; otherwise the bytes' signature, and where the
// signature tells nothing (or only plain text) the extension.
#include <string_view>

namespace vorbellix::assets::mime {

// The type its signature shows, or "" when it shows none.
std::string_view sniff(std::string_view bytes);
// The type its extension names, "application/octet-stream" for an unknown one.
std::string_view by_extension(std::string_view path);
std::string_view content_type(std::string_view path, std::string_view bytes);

}  // namespace vorbellix::assets::mime
