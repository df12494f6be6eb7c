#pragma once
// The import of files as meetings: the text helpers shared with the export side.
#include <string>
#include <string_view>

namespace vorbellix::meeting::importer {

// The text with every `first` and every `second` turned into `replacement` (each one byte: ASCII).
std::string replace_chars(std::string_view text, char first, char second, char replacement);

}  // namespace vorbellix::meeting::importer
