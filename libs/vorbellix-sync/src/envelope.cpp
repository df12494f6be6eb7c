// The plaintext envelope, record ids and the decision which version of a record stands.
#include <array>

#include "crypto/openssl.hpp"
#include "vorbellix_sync/ids.hpp"
#include "vorbellix_sync/records.hpp"

namespace vorbellix_sync {

namespace {

using K = SyncError::Kind;

// Offset of the first byte that breaks UTF-8 (overlong forms, surrogates and values past
// U+10FFFF included), or npos.
std::size_t utf8_break(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Range allowed for the second byte. Four lead bytes narrow it: E0 and F0 raise the floor to
    // exclude overlong forms, ED stops at 9F just below the surrogates, and F4 stops at 8F, which
    // ends at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    // A sequence cut off by the end of the text is reported at its lead byte, as is one with a bad
    // continuation byte. This test must precede the reads of p[i + 1] and beyond.
    if (i + len > n) return i;
    if (p[i + 1] < lo || p[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
    i += len;
  }
  return std::string_view::npos;
}

// Companions hold the platform-specific part of an item, so they must have a platform scope and
// carry that scope in their key.
bool is_companion(RecordKind k) {
  return k == RecordKind::ModePlatform || k == RecordKind::SnippetPlatform || k == RecordKind::TransformPlatform;
}

// For these kinds the record id is the row's own id from data.id; for the others derive_record_id
// hashes the key.
bool id_is_row_id(RecordKind k) {
  switch (k) {
    case RecordKind::Dictation:
    case RecordKind::Note:
    case RecordKind::Meeting:
    case RecordKind::Todo:
    case RecordKind::Chat:
    case RecordKind::Project: return true;
    default: return false;
  }
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string scope_rule_detail(RecordKind kind, Scope scope) {
  return std::string(kind_name(kind)) + " cannot be " + std::string(scope_name(scope));
}

}  // namespace

bool is_utf8(std::string_view bytes) { return utf8_break(bytes) == std::string_view::npos; }

Result<Scope> parse_scope(std::string_view name) {
  for (Scope s : {Scope::Global, Scope::Macos, Scope::Ios})
    if (scope_name(s) == name) return s;
  return fail(K::ScopeMismatch, "unknown scope " + std::string(name));
}

// Prefs may have any scope, companions any but Global, and the remaining kinds only Global.
Result<void> check_scope_rule(RecordKind kind, Scope scope) {
  if (kind == RecordKind::Pref) return {};
  const bool ok = is_companion(kind) ? scope != Scope::Global : scope == Scope::Global;
  if (!ok) return fail(K::ScopeMismatch, scope_rule_detail(kind, scope));
  return {};
}

// Checks run from the bytes inwards: UTF-8, JSON, version, members, then the scope rule. The key
// is only read as a string here; derive_record_id is what tests it against kind, scope and data.
// Unknown top-level members are ignored.
Result<Envelope> parse_envelope(std::string_view plaintext) {
  if (const auto at = utf8_break(plaintext); at != std::string_view::npos)
    return fail(K::InvalidJson, "invalid UTF-8 at byte " + std::to_string(at));
  auto obj = VXS_TRY(parse_json_object(plaintext));
  const auto v = obj.find("v");
  // A negative or fractional number, 1.0 included, counts as a missing version.
  if (v == obj.end() || !(v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)))
    return fail(K::MissingField, "v");
  const auto version = v->get<std::uint64_t>();
  // Decided before the other members are read, so that a different layout is reported as an
  // unsupported version and not as a missing field.
  if (version != kPlaintextVersion) return std::unexpected(SyncError::with_number(K::UnsupportedVersion, version));
  const auto text_member = [&](const char* name) -> Result<std::string> {
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) return fail(K::MissingField, name);
    return it->get<std::string>();
  };
  Envelope env;
  env.kind = VXS_TRY(parse_record_kind(VXS_TRY(text_member("kind"))));
  env.scope = VXS_TRY(parse_scope(VXS_TRY(text_member("scope"))));
  env.key = VXS_TRY(text_member("key"));
  const auto data = obj.find("data");
  if (data == obj.end() || !data->is_object()) return fail(K::MissingField, "data");
  VXS_TRY(check_scope_rule(env.kind, env.scope));
  env.data = canonical_json(*data);
  return env;
}

// The data text is parsed again so that it nests as an object instead of a quoted string; text
// that is not a JSON object fails. The scope rule is not tested here.
Result<std::string> encode_envelope(const Envelope& envelope) {
  auto data = VXS_TRY(parse_json_object(envelope.data));
  nlohmann::json plain = nlohmann::json::object();
  plain["v"] = kPlaintextVersion;
  plain["kind"] = std::string(kind_name(envelope.kind));
  plain["scope"] = std::string(scope_name(envelope.scope));
  plain["key"] = envelope.key;
  plain["data"] = std::move(data);
  return canonical_json(plain);
}

// Hashes the namespace followed by the name and keeps the first 16 of SHA-1's 20 bytes. Equal
// inputs give the same id on every device.
Result<std::string> uuid_v5(std::span<const std::uint8_t> name_space, std::span<const std::uint8_t> name) {
  if (name_space.size() != 16)
    return fail(K::InvalidKeyMaterial, "namespace is " + std::to_string(name_space.size()) + " bytes, not 16");
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_len = 0;
  const auto* c = VXS_TRY(crypto_library("SHA-1"));
  EVP_MD_CTX* ctx = c->EVP_MD_CTX_new();
  const bool ok = ctx && c->EVP_DigestInit_ex(ctx, c->EVP_sha1(), nullptr) == 1 &&
                  c->EVP_DigestUpdate(ctx, name_space.data(), name_space.size()) == 1 &&
                  c->EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 &&
                  c->EVP_DigestFinal_ex(ctx, digest.data(), &digest_len) == 1;
  // Freeing a null context does nothing, so this one call serves both success and failure.
  c->EVP_MD_CTX_free(ctx);
  if (!ok) return fail(K::InvalidKeyMaterial, "SHA-1 is unavailable");
  std::array<std::uint8_t, 16> b{};
  std::copy_n(digest.begin(), 16, b.begin());
  // The high nibble becomes version 5 and the top two bits of byte 8 become the variant 10: 0xAB
  // turns into 0x5B here, and 0xFF into 0xBF below.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x50);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return uuid_text(b);
}

// Expects the key as kind:rest, or kind:scope:rest for prefs and companions, with a rest that is
// not empty. Row kinds return their normalised data.id; other kinds return a version 5 UUID over
// the whole key, prefix included, so devices sharing the namespace agree on the id without
// exchanging it.
Result<std::string> derive_record_id(std::span<const std::uint8_t> id_namespace, const Envelope& env) {
  VXS_TRY(check_scope_rule(env.kind, env.scope));
  const std::string kind(kind_name(env.kind));
  const auto not_a_key = [&] { return fail(K::IdentityMismatch, env.key + " is not a " + kind + " key"); };
  std::string_view rest = env.key;
  // The colon belongs to the test, so a kind whose name merely begins with this one does not
  // match.
  if (!rest.starts_with(kind + ":")) return not_a_key();
  rest.remove_prefix(kind.size() + 1);
  if (env.kind == RecordKind::Pref || is_companion(env.kind)) {
    const std::string scope = std::string(scope_name(env.scope)) + ":";
    if (!rest.starts_with(scope)) return not_a_key();
    rest.remove_prefix(scope.size());
  }
  if (rest.empty()) return not_a_key();
  if (id_is_row_id(env.kind)) {
    auto data = VXS_TRY(parse_json_object(env.data));
    const auto id = data.find("id");
    if (id == data.end() || !id->is_string()) return fail(K::MissingField, "data.id");
    auto normalized = VXS_TRY(normalize_id(id->get_ref<const std::string&>()));
    const std::string expected = kind + ":" + normalized;
    // The normalised id is lower case with hyphens. A key with upper-case hex digits still
    // matches, but one that spells the id with braces or without hyphens does not.
    if (!ascii_iequal(env.key, expected)) return fail(K::IdentityMismatch, env.key + " is not " + expected);
    return normalized;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(env.key.data());
  return uuid_v5(id_namespace, std::span<const std::uint8_t>(bytes, env.key.size()));
}

// Splits at the first colon after the prefix, so a group name may itself contain colons. The group
// must not be empty, but whether it exists is not tested.
Result<PrefKey> parse_pref_key(std::string_view key) {
  const auto bad = [&] { return fail(K::InvalidRecord, std::string(key) + " is not a pref key"); };
  if (key.size() <= 4 || !key.starts_with("pref:")) return bad();
  const std::string_view rest = key.substr(5);
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon + 1 >= rest.size()) return bad();
  PrefKey out;
  out.scope = VXS_TRY(parse_scope(rest.substr(0, colon)));
  out.group = std::string(rest.substr(colon + 1));
  return out;
}

// False means a record that this platform should leave alone; an error means that the record
// contradicts itself.
Result<bool> scope_applies_here(Platform platform, const Envelope& env) {
  const Scope own = own_scope(platform);
  if (env.kind == RecordKind::Pref) {
    // A pref for the other platform is turned away before its key is examined, so a malformed key
    // in it raises no error here.
    if (env.scope != Scope::Global && env.scope != own) return false;
    std::string_view key = env.key;
    if (!key.starts_with("pref:")) return fail(K::InvalidRecord, env.key + " is not a pref key");
    const std::string_view rest = key.substr(5);
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return fail(K::InvalidRecord, env.key + " is not a pref key");
    // The scope is written both in the key and in the envelope, and the two must agree.
    if (rest.substr(0, colon) != scope_name(env.scope)) return fail(K::ScopeMismatch, env.key);
    const PrefGroup* group = pref_group(rest.substr(colon + 1));
    if (!group || group->never_synced) return false;
    if (!group->on(platform)) return false;
    // A per-platform group is taken only from this platform's scope and a shared group only from
    // Global, so a pref has one valid scope here.
    return group->per_platform ? env.scope == own : env.scope == Scope::Global;
  }
  if (is_companion(env.kind)) {
    if (env.scope == Scope::Global) return fail(K::ScopeMismatch, scope_rule_detail(env.kind, env.scope));
    return env.scope == own;
  }
  if (env.scope != Scope::Global) return fail(K::ScopeMismatch, scope_rule_detail(env.kind, env.scope));
  return true;
}

// The incoming clock is parsed first, so a malformed one fails even when there is no local copy.
// Scope is settled before clocks are compared: a record for elsewhere is NotHere however new it
// is.
Result<Decision> decide_incoming(Platform platform, const LocalCopy* local, std::string_view incoming_hlc,
                                 const Envelope* incoming) {
  const Hlc theirs = VXS_TRY(parse_hlc(incoming_hlc));
  if (incoming) {
    if (!VXS_TRY(scope_applies_here(platform, *incoming))) return Decision::NotHere;
    if (!local) return Decision::Apply;
  } else {
    if (!local) return Decision::Apply;
    // With no envelope there is no scope to test, so the local copy's opaque flag decides instead.
    if (local->opaque) return Decision::NotHere;
  }
  const Hlc ours = VXS_TRY(parse_hlc(local->hlc));
  // On equal clocks the local copy stays, so receiving the same record again changes nothing.
  return theirs > ours ? Decision::Apply : Decision::KeepLocal;
}

// Stricter than the library's own comparison, which treats 1 and 1.0 as equal; here an integer
// never equals a floating-point number, at any depth.
bool json_equal(const nlohmann::json& a, const nlohmann::json& b) {
  const bool a_int = a.is_number_integer(), b_int = b.is_number_integer();
  if (a.is_number() && b.is_number()) {
    if (a_int != b_int) return false;
    if (a_int) {
      if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
      if (a.is_number_unsigned() || b.is_number_unsigned()) {
        const auto& u = a.is_number_unsigned() ? a : b;
        const auto& s = a.is_number_unsigned() ? b : a;
        // The library stores integers as signed or unsigned, and 5 must equal 5 in either form.
        // The sign is tested before the cast, which would turn -1 into the largest 64-bit value.
        return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
      }
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    return a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // Keys are unique within an object, so equal sizes plus a match for each key of a prove that b
    // has no extra ones.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace vorbellix_sync
