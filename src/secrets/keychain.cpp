/*
 * Reads, writes and removes named keys in a SecretStore under this program's service, turning
 * store failures into KeychainError. On top of that, get_migrating moves a key from an older name
 * to its current one, and copy_predecessor_items copies entries from the predecessor's service.
 * Both write the new entry before anything else changes, and copying leaves the predecessor's
 * entries in place.
 */
#include "secrets/keychain.hpp"

#include "core/log.hpp"
#include "secrets/store.hpp"

namespace vorbellix::secrets::keychain {

namespace {
constexpr std::string_view kTarget = "vorbellix_lib::secrets::keychain";
const std::string kSvc(kService);
const std::string kOldSvc(kPredecessorService);
}  // namespace

std::string KeychainError::message() const {
  switch (kind) {
    case Kind::NotFound: return "no API key stored for " + detail;
    case Kind::Access: return "the keyring refused access: " + detail;
    case Kind::EmptyKey: return "an API key cannot be empty";
  }
  return detail;
}

std::string error_text(const KeychainError& e) { return e.message(); }

std::expected<std::string, KeychainError> get(SecretStore& store, const std::string& name) {
  auto r = store.read(kSvc, name);
  if (!r) return std::unexpected(KeychainError::access(r.error().text));
  // A successful read without a value means no entry, which callers must tell apart from a refused
  // read.
  if (!*r) return std::unexpected(KeychainError::not_found(name));
  return **r;
}

std::expected<void, KeychainError> set(SecretStore& store, const std::string& name, const std::string& text) {
  auto r = store.write(kSvc, name, text);
  if (!r) return std::unexpected(KeychainError::access(r.error().text));
  return {};
}

std::expected<void, KeychainError> del(SecretStore& store, const std::string& name) {
  auto r = store.remove(kSvc, name);
  if (!r) return std::unexpected(KeychainError::access(r.error().text));
  return {};
}

std::expected<std::string, KeychainError> get_migrating(SecretStore& store, const std::string& name,
                                                         const std::vector<std::string>& older) {
  auto current = get(store, name);
  // Only a missing entry leads to the older names; an access error is returned as it is.
  if (current || current.error().kind != KeychainError::Kind::NotFound) return current;
  // At most the first two older names are tried, in order, and the first one found wins.
  for (std::size_t i = 0; i < older.size() && i < 2; ++i) {
    auto old = get(store, older[i]);
    if (!old) {
      if (old.error().kind == KeychainError::Kind::NotFound) continue;
      return old;
    }
    // The old item is removed only after the new one is written, so a failed write cannot lose the
    // key.
    if (auto w = set(store, name, *old); !w) {
      core::log::warn(kTarget, "keychain: could not move {} yet: {}", older[i], w.error().message());
    } else if (auto d = del(store, older[i]); !d) {
      core::log::warn(kTarget, "keychain: moved {}, could not remove the old item: {}", older[i], d.error().message());
    }
    // The key is returned even if the move failed; the next call can try again.
    return old;
  }
  return std::unexpected(KeychainError::not_found(name));
}

Takeover copy_predecessor_items(SecretStore& store, const std::stop_token& quitting) {
  Takeover out;
  const auto names = store.list_names(kOldSvc);
  // An empty list during shutdown is not taken as proof that there was nothing to copy.
  if (names.empty() && quitting.stop_requested()) out.cut_short = true;
  for (const auto& name : names) {
    if (name.empty()) continue;
    auto ours = get(store, name);
    // An entry already under our service is kept, so repeated runs do not overwrite it.
    if (ours) continue;
    if (ours.error().kind != KeychainError::Kind::NotFound && quitting.stop_requested()) {
      out.cut_short = true;
      continue;
    }
    auto old = store.read(kOldSvc, name);
    if (!old) {
      core::log::warn(kTarget, "keychain: could not read Quenderbrook's entry for {}: {}", name, old.error().text);
      // Failures count as cut short only once a stop is requested, and the flag then stays set for
      // later names.
      out.cut_short = out.cut_short || quitting.stop_requested();
      continue;
    }
    if (!*old) continue;  // gone since it was listed
    if (!set(store, name, **old)) {
      core::log::warn(kTarget, "keychain: could not copy the entry for {}", name);
      out.cut_short = out.cut_short || quitting.stop_requested();
      continue;
    }
    ++out.copied;
  }
  return out;
}

}  // namespace vorbellix::secrets::keychain
