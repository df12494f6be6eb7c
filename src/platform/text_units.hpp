#pragma once
// Offsets into a UTF-8 text counted in the units other systems use: UTF-16 code units (the
// ranges of the accessibility interface) and code points (AT-SPI's character offsets). Invalid
// UTF-8 counts one unit per stray byte, so offsets always advance.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorbellix::platform::text_units {

std::size_t utf16_length(std::string_view text);
std::size_t code_point_count(std::string_view text);
// The byte offset where the UTF-16 offset falls (a unit inside a surrogate pair rounds up to the
// end of that character); the text's size when the offset lies past its end.
std::size_t byte_at_utf16(std::string_view text, std::int64_t utf16_offset);
std::size_t byte_at_code_point(std::string_view text, std::int64_t code_point_offset);
// Conversions between the two counts over the same text.
std::int64_t code_points_to_utf16(std::string_view text, std::int64_t code_points);
std::int64_t utf16_to_code_points(std::string_view text, std::int64_t utf16_units);

}  // namespace vorbellix::platform::text_units
