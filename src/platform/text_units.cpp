/*
 * Measures UTF-8 text and converts offsets by walking it from the start, one sequence at a time.
 * Counts and lookups alike advance by step_at, so they agree on how malformed bytes are counted. A
 * conversion finds the byte offset in one unit, then counts the prefix before it in the other, so
 * an offset past the end yields the whole text's count.
 */
#include "platform/text_units.hpp"

namespace vorbellix::platform::text_units {

namespace {

struct Step {
  std::size_t bytes;  // length of the sequence at the position
  std::size_t utf16;  // UTF-16 units it takes
};

Step step_at(std::string_view t, std::size_t i) {
  const auto b = static_cast<unsigned char>(t[i]);
  auto continuation = [&](std::size_t k) {
    return i + k < t.size() && (static_cast<unsigned char>(t[i + k]) & 0xC0) == 0x80;
  };
  if (b < 0x80) return {1, 1};
  if (b >= 0xC2 && b < 0xE0 && continuation(1)) return {2, 1};
  if (b >= 0xE0 && b < 0xF0 && continuation(1) && continuation(2)) return {3, 1};
  // Code points above U+FFFF need a surrogate pair, hence two units.
  if (b >= 0xF0 && b < 0xF5 && continuation(1) && continuation(2) && continuation(3)) return {4, 2};
  // A stray or cut-off byte still advances by one, so the callers' loops end.
  return {1, 1};
}

}  // namespace

std::size_t utf16_length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Step s = step_at(text, i);
    i += s.bytes;
    n += s.utf16;
  }
  return n;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += step_at(text, i).bytes) ++n;
  return n;
}

// With "a", a four-byte character and "b", offset 2 falls inside the pair and gives byte 5. Zero
// or a negative offset gives 0.
std::size_t byte_at_utf16(std::string_view text, std::int64_t utf16_offset) {
  std::int64_t units = 0;
  std::size_t i = 0;
  while (i < text.size() && units < utf16_offset) {
    const Step s = step_at(text, i);
    i += s.bytes;
    units += static_cast<std::int64_t>(s.utf16);
  }
  return i;
}

std::size_t byte_at_code_point(std::string_view text, std::int64_t code_point_offset) {
  std::int64_t n = 0;
  std::size_t i = 0;
  while (i < text.size() && n < code_point_offset) {
    i += step_at(text, i).bytes;
    ++n;
  }
  return i;
}

std::int64_t code_points_to_utf16(std::string_view text, std::int64_t code_points) {
  return static_cast<std::int64_t>(utf16_length(text.substr(0, byte_at_code_point(text, code_points))));
}

std::int64_t utf16_to_code_points(std::string_view text, std::int64_t utf16_units) {
  return static_cast<std::int64_t>(code_point_count(text.substr(0, byte_at_utf16(text, utf16_units))));
}

}  // namespace vorbellix::platform::text_units
