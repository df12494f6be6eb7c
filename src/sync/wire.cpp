/*
 * Turns the service's parsed JSON into wire structs, turns those into the types the sync client
 * works with, and builds the JSON bodies for pushes and key uploads. An answer passes two stages.
 * The strict readers check its shape against field tables and leave statuses, slots, times and
 * byte strings as plain text. The converters further down then interpret that text; they have no
 * error result, so what they do not understand becomes an empty, unrecognised or skipped value. No
 * state is shared beyond the constant field tables.
 */
#include "sync/wire.hpp"

#include "core/base64.hpp"

namespace vorbellix::sync::transport {

namespace {

namespace cj = core::json;
using cj::De;
using cj::Field;

template <class T>
using Fields = std::vector<Field<T>>;

// Only an object is a body; the reader's array form of a record is not accepted from the service.
template <class T>
De<T> read_object(const Json& v, std::string_view name, const Fields<T>& fields) {
  // The name serves the fault text: a Usage body that is a string is reported against "struct
  // Usage".
  if (!v.is_object()) return std::unexpected(cj::invalid_type(v, std::string("struct ") + std::string(name)));
  // The fresh T{} supplies the values of members that are not required and do not appear, so the
  // defaults in the struct definitions are part of the format: a record without size reads as 0.
  return cj::read_struct<T>(v, name, fields, T{});
}

// Takes a plain function pointer, so the result of vec, a capturing lambda, cannot be passed in. T
// is spelled out at the call sites.
template <class T>
auto opt(De<T> (*inner)(const Json&)) {
  return [inner](const Json& j) { return cj::read_optional<T>(j, inner); };
}

// Accepts whatever callable reads one element. The element reader's strictness carries over: one
// faulty element fails the list and with it the body around it.
template <class T, class F>
auto vec(F elem) {
  return [elem](const Json& j) { return cj::read_vec<T>(j, elem); };
}

const Fields<WireRecord>& wire_record_fields() {
  // Built on the first call and reused; the language makes that first initialisation safe between
  // threads. The second argument of field marks a required member.
  static const Fields<WireRecord> f = {
      cj::field("record_id", true, &WireRecord::record_id, cj::read_string),
      cj::field("kind", true, &WireRecord::kind, cj::read_string),
      cj::field("hlc", true, &WireRecord::hlc, cj::read_string),
      cj::field("deleted", true, &WireRecord::deleted, cj::read_bool),
      cj::field("key_version", true, &WireRecord::key_version, cj::read_u32),
      cj::field("seq", true, &WireRecord::seq, cj::read_u64),
      cj::field("ciphertext", false, &WireRecord::ciphertext, opt<std::string>(cj::read_string)),
      cj::field("nonce", false, &WireRecord::nonce, opt<std::string>(cj::read_string)),
      cj::field("size", false, &WireRecord::size, cj::read_u64),
      cj::field("device_id", false, &WireRecord::device_id, opt<std::string>(cj::read_string)),
      cj::field("updated_at", false, &WireRecord::updated_at, opt<std::string>(cj::read_string)),
  };
  return f;
}

// Status stays free text here, so an unknown one passes the reader and is sorted out by
// push_outcome. Seq, current and reason are optional because which of them matters depends on the
// status.
De<WirePushResult> read_push_result(const Json& v) {
  static const Fields<WirePushResult> f = {
      cj::field("record_id", true, &WirePushResult::record_id, cj::read_string),
      cj::field("status", true, &WirePushResult::status, cj::read_string),
      cj::field("seq", false, &WirePushResult::seq, opt<std::uint64_t>(cj::read_u64)),
      cj::field("current", false, &WirePushResult::current, opt<WireRecord>(read_wire_record)),
      cj::field("reason", false, &WirePushResult::reason, opt<std::string>(cj::read_string)),
  };
  return read_object(v, "WirePushResult", f);
}

De<WireManifestEntry> read_manifest_entry(const Json& v) {
  static const Fields<WireManifestEntry> f = {
      cj::field("record_id", true, &WireManifestEntry::record_id, cj::read_string),
      cj::field("kind", true, &WireManifestEntry::kind, cj::read_string),
      cj::field("hlc", true, &WireManifestEntry::hlc, cj::read_string),
      cj::field("deleted", true, &WireManifestEntry::deleted, cj::read_bool),
      cj::field("seq", true, &WireManifestEntry::seq, cj::read_u64),
  };
  return read_object(v, "WireManifestEntry", f);
}

De<WireKdf> read_kdf(const Json& v) {
  static const Fields<WireKdf> f = {
      cj::field("alg", true, &WireKdf::alg, cj::read_string),
      cj::field("m_kib", true, &WireKdf::m_kib, cj::read_u32),
      cj::field("t", true, &WireKdf::t, cj::read_u32),
      cj::field("p", true, &WireKdf::p, cj::read_u32),
      cj::field("salt", true, &WireKdf::salt, cj::read_string),
  };
  return read_object(v, "WireKdf", f);
}

// The kdf member has no opt around its reader and is required, so a backup without it, or with one
// lacking its salt, fails as a whole.
De<WireBackup> read_backup(const Json& v) {
  static const Fields<WireBackup> f = {
      cj::field("slot", true, &WireBackup::slot, cj::read_string),
      cj::field("key_version", true, &WireBackup::key_version, cj::read_u32),
      cj::field("kdf", true, &WireBackup::kdf, read_kdf),
      cj::field("nonce", true, &WireBackup::nonce, cj::read_string),
      cj::field("wrapped_key", true, &WireBackup::wrapped_key, cj::read_string),
  };
  return read_object(v, "WireBackup", f);
}

}  // namespace

De<WireRecord> read_wire_record(const Json& v) { return read_object(v, "WireRecord", wire_record_fields()); }

// bytes_limit is optional so that an absent limit stays distinct from a limit of 0.
De<Usage> read_usage(const Json& v) {
  static const Fields<Usage> f = {
      cj::field("bytes_used", true, &Usage::bytes_used, cj::read_u64),
      cj::field("bytes_limit", false, &Usage::bytes_limit, opt<std::uint64_t>(cj::read_u64)),
      cj::field("record_count", true, &Usage::record_count, cj::read_u64),
  };
  return read_object(v, "Usage", f);
}

De<WirePushResponse> read_push_response(const Json& v) {
  static const Fields<WirePushResponse> f = {
      cj::field("results", true, &WirePushResponse::results, vec<WirePushResult>(read_push_result)),
      cj::field("usage", true, &WirePushResponse::usage, read_usage),
      cj::field("server_time", true, &WirePushResponse::server_time, cj::read_string),
  };
  return read_object(v, "WirePushResponse", f);
}

// An absent key_version stays empty and can be told from version 0. The two sequence numbers and
// key_backups have no such marker: absent reads the same as 0 or an empty list.
De<WireStatus> read_status(const Json& v) {
  static const Fields<WireStatus> f = {
      cj::field("enabled", true, &WireStatus::enabled, cj::read_bool),
      cj::field("usage", true, &WireStatus::usage, read_usage),
      cj::field("server_time", true, &WireStatus::server_time, cj::read_string),
      cj::field("key_version", false, &WireStatus::key_version, opt<std::uint32_t>(cj::read_u32)),
      cj::field("purged_before_seq", false, &WireStatus::purged_before_seq, cj::read_u64),
      cj::field("last_seq", false, &WireStatus::last_seq, cj::read_u64),
      cj::field("key_backups", false, &WireStatus::key_backups, vec<std::string>(cj::read_string)),
  };
  return read_object(v, "WireStatus", f);
}

// has_more and next_after are required because they steer the paging: a missing next_after
// defaulting to 0 would point the next request back at the start.
De<WirePullPage> read_pull_page(const Json& v) {
  static const Fields<WirePullPage> f = {
      cj::field("records", true, &WirePullPage::records, vec<WireRecord>(read_wire_record)),
      cj::field("has_more", true, &WirePullPage::has_more, cj::read_bool),
      cj::field("next_after", true, &WirePullPage::next_after, cj::read_u64),
      cj::field("server_time", true, &WirePullPage::server_time, cj::read_string),
      cj::field("usage", false, &WirePullPage::usage, opt<Usage>(read_usage)),
      cj::field("purged_before_seq", false, &WirePullPage::purged_before_seq, cj::read_u64),
  };
  return read_object(v, "WirePullPage", f);
}

De<WireManifest> read_manifest(const Json& v) {
  static const Fields<WireManifest> f = {
      cj::field("records", true, &WireManifest::records, vec<WireManifestEntry>(read_manifest_entry)),
      cj::field("has_more", true, &WireManifest::has_more, cj::read_bool),
      cj::field("next_after", true, &WireManifest::next_after, cj::read_u64),
  };
  return read_object(v, "WireManifest", f);
}

// A malformed backup fails the set here, while a well-formed one with an unfamiliar slot or
// algorithm gets through and is left out later by key_backups_from_wire.
De<WireKeySet> read_key_set(const Json& v) {
  static const Fields<WireKeySet> f = {
      cj::field("backups", true, &WireKeySet::backups, vec<WireBackup>(read_backup)),
      cj::field("key_version", true, &WireKeySet::key_version, cj::read_u32),
  };
  return read_object(v, "WireKeySet", f);
}

// Example: "Zg==" is cut to "Zg", decodes to the byte 0x66 and encodes back to "Zg", so it is
// accepted. "Zh" differs just in its unused low bits; it cannot come back as itself and gives
// empty bytes. An empty result therefore stands for empty input as well as for a refusal, and
// callers cannot tell them apart.
Bytes decode_bytes(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto decoded = core::base64url_decode(text);
  if (!decoded) return {};
  // Unused trailing bits must be zero: a text that does not come back from its own bytes is no
  // canonical encoding.
  if (core::base64url_encode(*decoded) != text) return {};
  return Bytes(decoded->begin(), decoded->end());
}

std::string encode_bytes(std::span<const std::uint8_t> bytes) {
  // The view carries an explicit length, so zero bytes inside a nonce or ciphertext do not end the
  // text early.
  return core::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// An absent nonce or ciphertext ends up the same as an undecodable one: empty. size and updated_at
// are not carried over.
RemoteRecord remote_record(const WireRecord& wire) {
  RemoteRecord r;
  r.record_id = wire.record_id;
  r.kind = wire.kind;
  r.hlc = wire.hlc;
  if (wire.nonce) r.nonce = decode_bytes(*wire.nonce);
  if (wire.ciphertext) r.ciphertext = decode_bytes(*wire.ciphertext);
  r.device_id = wire.device_id;
  r.seq = wire.seq;
  r.key_version = wire.key_version;
  r.deleted = wire.deleted;
  return r;
}

// A status counts only together with the data needed to act on it. "accepted" without a seq, or
// "stale" without the current record, stays Unrecognised, so no caller takes the default seq 0 for
// a real position. "invalid" needs no companion; a missing reason becomes empty text. The match is
// exact, including case.
PushOutcome push_outcome(const WirePushResult& result) {
  PushOutcome out;
  if (result.status == "accepted" && result.seq) {
    out.kind = PushOutcome::Kind::Accepted;
    out.seq = *result.seq;
  } else if (result.status == "stale" && result.current) {
    out.kind = PushOutcome::Kind::Stale;
    out.current = remote_record(*result.current);
  } else if (result.status == "invalid") {
    out.kind = PushOutcome::Kind::Invalid;
    out.reason = result.reason.value_or("");
  }
  return out;
}

Json push_body(const std::vector<OutgoingRecord>& records) {
  // Made an array from the start so that a push of no records still sends a list.
  Json list = Json::array();
  for (const OutgoingRecord& r : records) {
    list.push_back(Json{{"record_id", r.record_id},
                        {"kind", r.kind},
                        {"hlc", r.hlc},
                        {"deleted", r.deleted},
                        {"key_version", r.key_version},
                        {"nonce", encode_bytes(r.nonce)},
                        {"ciphertext", encode_bytes(r.ciphertext)}});
  }
  return Json{{"records", std::move(list)}};
}

// The algorithm is fixed to the one name key_backups_from_wire accepts. slot_name must likewise
// give "passphrase" or "recovery", or the uploaded copy would be skipped when read back.
Json backup_to_wire(const vorbellix_sync::WrappedKey& key) {
  return Json{{"slot", std::string(vorbellix_sync::slot_name(key.slot))},
              {"key_version", key.key_version},
              {"kdf",
               Json{{"alg", "argon2id"},
                    {"m_kib", key.kdf.m_kib},
                    {"t", key.kdf.t},
                    {"p", key.kdf.p},
                    {"salt", encode_bytes(key.kdf.salt)}}},
              {"nonce", encode_bytes(key.nonce)},
              {"wrapped_key", encode_bytes(key.wrapped)}};
}

// The set's version comes from the argument, while each backup carries the version stored in its
// own key.
Json put_keys_body(std::uint32_t key_version, const std::vector<vorbellix_sync::WrappedKey>& keys) {
  Json backups = Json::array();
  for (const auto& k : keys) backups.push_back(backup_to_wire(k));
  return Json{{"key_version", key_version}, {"backups", std::move(backups)}, {"create", true}};
}

// Leaves out what it cannot use instead of failing, so one unfamiliar entry does not hide the
// others: slots "passphrase", "other", "recovery" with argon2id give two copies. The list can end
// up empty while key_version is still set.
KeyBackups key_backups_from_wire(const WireKeySet& set) {
  KeyBackups out;
  out.key_version = set.key_version;
  for (const WireBackup& b : set.backups) {
    vorbellix_sync::WrappedKey k;
    if (b.slot == "passphrase") {
      k.slot = vorbellix_sync::Slot::Passphrase;
    } else if (b.slot == "recovery") {
      k.slot = vorbellix_sync::Slot::Recovery;
    } else {
      continue;
    }
    // Checked before the parameters are copied, since m_kib, t and p are taken as argon2id
    // parameters.
    if (b.kdf.alg != "argon2id") continue;
    k.kdf.salt = decode_bytes(b.kdf.salt);
    k.kdf.m_kib = b.kdf.m_kib;
    k.kdf.t = b.kdf.t;
    k.kdf.p = b.kdf.p;
    k.nonce = decode_bytes(b.nonce);
    k.wrapped = decode_bytes(b.wrapped_key);
    k.key_version = b.key_version;
    out.backups.push_back(std::move(k));
  }
  return out;
}

}  // namespace vorbellix::sync::transport
