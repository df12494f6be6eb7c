/*
 * Folds case by plain range tests on single characters; the text forms build on the char form, so
 * bytes outside A to Z pass through unchanged.
 */
#include "core/ascii.hpp"

#include <algorithm>

namespace vorbellix::core::ascii {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace vorbellix::core::ascii
