/*
 * Converts test vectors between hexadecimal text and bytes, so that expected values can be written
 * as string literals.
 */
#pragma once
// Hexadecimal text of test vectors and its bytes.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vorbellix_sync/records.hpp"

namespace vorbellix_sync::testing {

inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  // Reads two digits a time; an odd last digit is dropped and empty text gives no bytes.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace vorbellix_sync::testing
