#pragma once
// Percent-decoding of URL parts: "%XY" with two hexadecimal digits becomes that byte; anything
// else, a lone or malformed "%" included, stays as it is.
#include <string>
#include <string_view>

namespace vorbellix::core {

std::string percent_decode(std::string_view s);

}  // namespace vorbellix::core
