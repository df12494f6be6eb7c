/*
 * Swaps either of two given bytes for a third in a copy, keeping the text's length.
 */
#include "meeting/import/importer.hpp"

namespace vorbellix::meeting::importer {

std::string replace_chars(std::string_view text, char first, char second, char replacement) {
  std::string out(text);
  for (char& c : out)
    if (c == first || c == second) c = replacement;
  return out;
}

}  // namespace vorbellix::meeting::importer
