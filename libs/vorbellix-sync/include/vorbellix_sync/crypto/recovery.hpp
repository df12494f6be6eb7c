#pragma once
// Recovery codes: 27 random symbols of a 32-letter alphabet and one Luhn mod 32 check symbol,
// shown as 7 groups of 4 joined by "-".
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vorbellix_sync/error.hpp"

namespace vorbellix_sync {

// Values 0 to 31 in this order: no I, O, 0 or 1.
inline constexpr std::string_view kRecoveryAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kRecoverySymbols = 28;

// The check value of 27 data values (each below 32).
std::uint8_t recovery_check_value(std::span<const std::uint8_t, 27> values);
// "XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX".
[[nodiscard]] Result<std::string> generate_recovery_code();
// White space and "-" dropped, a-z raised; then the 28 symbols, or InvalidRecoveryCode.
[[nodiscard]] Result<std::string> parse_recovery_code(std::string_view typed);

}  // namespace vorbellix_sync
