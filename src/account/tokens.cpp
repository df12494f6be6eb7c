/*
 * Keeps each profile's session as one JSON record in the secret store and answers from a cache in
 * the runtime after the first read. Loading and saving map the profile to an item name, lock the
 * cache and work on its entry, which read_session fills when it is missing. An absent item becomes
 * an empty vault, while a store that would not answer becomes Refused. Saving changes only the
 * tokens, so the usage copy in the same record survives a renewal.
 */
#include "account/tokens.hpp"

#include "account/runtime.hpp"
#include "account/profiles.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "secrets/keychain.hpp"

namespace vorbellix::account::tokens {

namespace {

namespace keychain = secrets::keychain;
using core::json::Json;

constexpr std::string_view kPlainItem = "account";
// Holds a bare refresh token, not a JSON record; read only for the running profile when the newer
// item is not found.
constexpr std::string_view kOldRefreshItem = "account.refresh";

}  // namespace

std::string write_vault(const Vault& v) {
  core::json::OrderedJson o = core::json::OrderedJson::object();
  if (v.access) o["access"] = *v.access;
  if (v.refresh) o["refresh"] = *v.refresh;
  if (v.usage) o["usage"] = *v.usage;
  return o.dump();
}

std::optional<Vault> parse_vault(std::string_view text) {
  auto doc = core::json::parse_unique_keys(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  Vault v;
  struct Member {
    std::string_view key;
    std::optional<std::string> Vault::*field;
  };
  static constexpr Member kMembers[] = {{"access", &Vault::access}, {"refresh", &Vault::refresh}, {"usage", &Vault::usage}};
  for (const auto& m : kMembers) {
    auto it = doc->find(m.key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    v.*m.field = it->get<std::string>();
  }
  return v;
}

// With p1 running and scoped, no argument and "p1" both give "account#p1" marked as running, while
// "p2" gives "account#p2" not running. An unscoped running profile uses plain "account".
ItemName session_item_name(const Runtime& rt, const std::optional<std::string>& profile) {
  const auto& running = rt.profile;
  if (profile) {
    return {std::string(kPlainItem) + "#" + *profile, running.scoped && *profile == running.id};
  }
  if (running.scoped) return {std::string(kPlainItem) + "#" + running.id, true};
  return {std::string(kPlainItem), true};
}

Entry read_session(Runtime& rt, const ItemName& item) {
  const bool scoped_running = item.running && item.name != kPlainItem;
  const auto held = rt.secrets;
  auto& store = *held;
  // A scoped running profile may still have its session under the unscoped name, so that one is
  // tried too.
  auto found = scoped_running ? keychain::get_migrating(store, item.name, {std::string(kPlainItem)})
                              : keychain::get(store, item.name);
  if (found) {
    if (auto v = parse_vault(*found)) return *v;
    core::log::warn(kTarget, "account: the keyring item did not parse; starting from nothing");
    return Vault{};
  }
  // Only NotFound may go on to the older item; any other error becomes Refused, so callers can
  // tell a store that did not answer from being signed out.
  if (found.error().kind != keychain::KeychainError::Kind::NotFound) {
    core::log::warn(kTarget, "account: the keyring did not hand over the session: {}", keychain::error_text(found.error()));
    return Refused{};
  }
  if (!item.running) return Vault{};
  auto old = keychain::get(store, std::string(kOldRefreshItem));
  if (old) {
    Vault v;
    v.refresh = *old;
    write_session(rt, item.name, v);
    return v;
  }
  if (old.error().kind != keychain::KeychainError::Kind::NotFound) {
    core::log::warn(kTarget, "account: the keyring did not hand over the old session: {}", keychain::error_text(old.error()));
    return Refused{};
  }
  // Nothing is written: a first write to a keyring nobody has set up yet makes the daemon ask for a
  // new keyring's password, and there is no secret to keep until sign-in. The cache answers the
  // later reads of this process.
  return Vault{};
}

void write_session(Runtime& rt, const std::string& name, const Vault& v) {
  const auto store = rt.secrets;
  if (auto w = keychain::set(*store, name, write_vault(v)); !w)
    core::log::warn(kTarget, "account: could not keep the session in the keyring: {}", keychain::error_text(w.error()));
}

Entry& session_cache_entry(Runtime& rt, const ItemName& item) {
  auto& cache = rt.sessions;
  auto it = cache.entries.find(item.name);
  // Refused is cached like a vault, so the store is not read again until a save or removal
  // replaces the entry.
  if (it == cache.entries.end()) it = cache.entries.emplace(item.name, read_session(rt, item)).first;
  return it->second;
}

Loaded load_session(Runtime& rt, const std::optional<std::string>& profile) {
  const ItemName item = session_item_name(rt, profile);
  std::lock_guard<std::mutex> l(rt.sessions.m);
  const Entry& e = session_cache_entry(rt, item);
  if (std::holds_alternative<Refused>(e)) return Refused{};
  const Vault& v = std::get<Vault>(e);
  // The refresh token decides: an access token alone counts as no session.
  if (!v.refresh) return std::monostate{};
  return Session{v.access.value_or(""), *v.refresh};
}

void save_session(Runtime& rt, const std::optional<std::string>& profile, const Pair& pair) {
  const ItemName item = session_item_name(rt, profile);
  std::lock_guard<std::mutex> l(rt.sessions.m);
  Entry& e = session_cache_entry(rt, item);
  // Starting from the cached vault keeps its usage member; after Refused there is nothing to carry
  // over.
  Vault v = std::holds_alternative<Vault>(e) ? std::get<Vault>(e) : Vault{};
  v.access = pair.access_token;
  v.refresh = pair.refresh_token;
  write_session(rt, item.name, v);
  e = std::move(v);
}

void remove_session(Runtime& rt, const std::optional<std::string>& profile) {
  const ItemName item = session_item_name(rt, profile);
  {
    // Cached as an empty vault rather than erased, so a later load finds no session without
    // reading the store, even when the deletion below fails.
    std::lock_guard<std::mutex> l(rt.sessions.m);
    rt.sessions.entries[item.name] = Vault{};
  }
  const auto store = rt.secrets;
  auto d = keychain::del(*store, item.name);
  // An older unscoped item would be moved back under the profile's name at the next launch.
  if (d && item.running && item.name != kPlainItem) d = keychain::del(*store, std::string(kPlainItem));
  if (!d) core::log::warn(kTarget, "account: could not remove the session from the keyring: {}", keychain::error_text(d.error()));
}

std::optional<std::int64_t> token_expiry(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  // For "a.b.c" this leaves "b"; with a single dot, everything after it.
  payload = payload.substr(0, payload.find('.'));
  auto bytes = core::base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto doc = core::json::parse(*bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("exp");
  if (it == doc->end() || !it->is_number_integer()) return std::nullopt;
  // A larger unsigned value would turn negative in the conversion and look long expired.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace vorbellix::account::tokens
