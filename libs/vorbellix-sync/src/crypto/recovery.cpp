/*
 * Makes recovery codes and turns typed ones back into their 28 symbols. Both directions work on
 * symbol values, which are positions in the alphabet, and share one check calculation, so changing
 * it would make existing codes fail to parse. Parsing returns the symbols without the display
 * hyphens.
 */
#include "vorbellix_sync/crypto/recovery.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

#include "vorbellix_sync/ids.hpp"

namespace vorbellix_sync {

namespace {
using K = SyncError::Kind;
}  // namespace

std::uint8_t recovery_check_value(std::span<const std::uint8_t, 27> d) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    // Doubled values have their two base-32 digits added: 20 gives 40, then 1 + 8 = 9. This maps 0
    // to 31 one to one, so a single wrong symbol always shows.
    if (i % 2 == 0) {
      const unsigned x = 2u * d[i];
      sum += x / 32 + x % 32;
    } else {
      sum += d[i];
    }
  }
  // A sum of 40 gives 24; a sum of 64 gives 32, which the outer remainder turns into 0.
  return static_cast<std::uint8_t>((32 - sum % 32) % 32);
}

Result<std::string> generate_recovery_code() {
  std::array<std::uint8_t, 27> values{};
  VXS_TRY(fill_random(values));
  // 256 is a multiple of 32, so the low five bits leave every symbol equally likely.
  for (auto& v : values) v &= 0x1F;
  const std::uint8_t check = recovery_check_value(values);
  std::string out;
  for (std::size_t i = 0; i < kRecoverySymbols; ++i) {
    if (i > 0 && i % 4 == 0) out.push_back('-');
    out.push_back(kRecoveryAlphabet[i < 27 ? values[i] : check]);
  }
  return out;
}

Result<std::string> parse_recovery_code(std::string_view typed) {
  // Characters kept, each as its UTF-8 bytes.
  std::vector<std::string> kept;
  const auto* s = reinterpret_cast<const std::uint8_t*>(typed.data());
  const auto n = static_cast<int32_t>(typed.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c >= 0 && (c == '-' || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))) continue;
    if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
    if (c >= 0 && c < 0x80) {
      kept.emplace_back(1, static_cast<char>(c));
    } else {
      // Kept whole, so a character outside ASCII counts once and the error can quote it.
      kept.emplace_back(typed.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  if (kept.size() != kRecoverySymbols)
    return fail(K::InvalidRecoveryCode, std::to_string(kept.size()) + " characters, not " + std::to_string(kRecoverySymbols));
  std::array<std::uint8_t, 27> values{};
  std::string code;
  std::uint8_t last = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto at = kept[i].size() == 1 ? kRecoveryAlphabet.find(kept[i][0]) : std::string_view::npos;
    if (at == std::string_view::npos) return fail(K::InvalidRecoveryCode, kept[i] + " is not in the alphabet");
    if (i < 27) values[i] = static_cast<std::uint8_t>(at);
    else last = static_cast<std::uint8_t>(at);
    code += kept[i];
  }
  if (recovery_check_value(values) != last) return fail(K::InvalidRecoveryCode, "the check character does not match");
  return code;
}

}  // namespace vorbellix_sync
