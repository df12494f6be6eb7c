#pragma once
// Percent-coding of URL parts. Decoding: "%XY" with two hexadecimal digits becomes that byte;
// anything else, a lone or malformed "%" included, stays as it is. Encoding follows the
// application/x-www-form-urlencoded serialiser: ASCII letters, digits and "*-._" stay, a space
// becomes "+", every other byte becomes "%XY" with upper-case digits.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorbellix::core {

std::string percent_decode(std::string_view s);

std::string form_encode(std::string_view s);
// "name=value&name=value" in the given order, names and values form-encoded.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace vorbellix::core
