#pragma once
// The IEEE 754 total order of 32-bit floats as a signed key: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
#include <bit>
#include <cstdint>

namespace vorbellix::meeting::refine {

inline std::int32_t total_order_key(float value) {
  const auto bits = std::bit_cast<std::int32_t>(value);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

}  // namespace vorbellix::meeting::refine
