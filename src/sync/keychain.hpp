#pragma once
// This device's copy of the account's master key: one small JSON record in the secret store item
// "sync.master_key" of the running profile. The key is never written anywhere else, and never logged.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorbellix::account {
struct Runtime;
}

namespace vorbellix::sync::keychain {

inline constexpr std::string_view kMasterKeyItem = "sync.master_key";
inline constexpr std::string_view kLogTarget = "vorbellix_lib::sync::keychain";

struct MasterKeyRecord {
  std::string user_id;
  std::uint32_t key_version = 0;
  std::array<std::uint8_t, 32> key{};
  bool operator==(const MasterKeyRecord&) const = default;
};

// {"user_id":…,"key_version":…,"key":…}: compact, in that order, the key in base64url without padding.
std::string master_key_record_text(const MasterKeyRecord& record);
// The record back from its text; nothing when it does not read (a member missing, repeated or of
// the wrong type, or a key that is not 32 bytes).
std::optional<MasterKeyRecord> parse_master_key_record(std::string_view text);

// Stores the record under "sync.master_key" of the runtime's profile, in the runtime's secret store;
// the secret store's error text on a failure.
[[nodiscard]] std::expected<void, std::string> store_master_key(const account::Runtime& rt, const std::string& user_id,
                                                                std::span<const std::uint8_t, 32> master_key,
                                                                std::uint32_t key_version);

}  // namespace vorbellix::sync::keychain
