/*
 * Turns a master key record into JSON text and back, and puts that text into the profile's secret
 * store. Storing copies the caller's key into a record, serialises it and hands over the whole
 * text as one value, so user, version and key change together. Parsing is all or nothing: a caller
 * gets a complete record or none.
 */
#include "core/try.hpp"
#include "sync/keychain.hpp"

#include <algorithm>

#include "account/profile_keychain.hpp"
#include "secrets/keychain.hpp"
#include "core/json.hpp"
#include "sync/wire.hpp"

namespace vorbellix::sync::keychain {

std::string master_key_record_text(const MasterKeyRecord& record) {
  core::json::OrderedJson o;
  o["user_id"] = record.user_id;
  o["key_version"] = record.key_version;
  o["key"] = transport::encode_bytes(record.key);
  return core::json::compact(o);
}

std::optional<MasterKeyRecord> parse_master_key_record(std::string_view text) {
  auto doc = core::json::parse_unique_keys(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto user = doc->find("user_id");
  auto version = doc->find("key_version");
  auto key = doc->find("key");
  // key_version is only checked for presence here; read_u32 decides below whether its value is
  // usable.
  if (user == doc->end() || !user->is_string() || version == doc->end() || key == doc->end() || !key->is_string())
    return std::nullopt;
  auto v = core::json::read_u32(*version);
  if (!v) return std::nullopt;
  const auto bytes = transport::decode_bytes(key->get<std::string>());
  // Must come before the copy: r.key has room for exactly 32 bytes, so longer input would write
  // past its end.
  if (bytes.size() != 32) return std::nullopt;
  MasterKeyRecord r;
  r.user_id = user->get<std::string>();
  r.key_version = *v;
  std::copy(bytes.begin(), bytes.end(), r.key.begin());
  return r;
}

std::expected<void, std::string> store_master_key(const account::Runtime& rt, const std::string& user_id,
                                                  std::span<const std::uint8_t, 32> master_key,
                                                  std::uint32_t key_version) {
  MasterKeyRecord record;
  record.user_id = user_id;
  record.key_version = key_version;
  std::copy(master_key.begin(), master_key.end(), record.key.begin());
  VX_TRY_AS(account::profile_keychain::set_scoped(rt, std::string(kMasterKeyItem), master_key_record_text(record)),
            secrets::keychain::error_text);
  return {};
}

}  // namespace vorbellix::sync::keychain
