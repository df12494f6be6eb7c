#pragma once
// ASCII case for protocol and file texts (URL schemes, header names, MIME types, SQLite answers,
// application ids): A to Z only, whatever the process's C locale says. Every other byte, UTF-8
// sequences included, is kept as it is. Case in human text is Unicode's: see text/case.hpp.

#include <string>
#include <string_view>

namespace vorbellix::core::ascii {

char lower(char c);
std::string lower(std::string_view text);

// True when the two texts are equal once A to Z are lower-cased.
bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace vorbellix::core::ascii
