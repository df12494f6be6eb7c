#pragma once
// Every secret of the application (the account session, provider API keys, the sync master key,
// calendar tokens) is read and written here, in the store the caller hands over: the one the
// application's state owns, or a test's. Names that belong to a profile are made by
// account/profile_keychain.hpp, which knows the running profile.
#include <expected>
#include <initializer_list>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/store.hpp"

namespace vorbellix::secrets::keychain {

inline constexpr std::string_view kService = "com.brindlet.vorbellix";
inline constexpr std::string_view kPredecessorService = "com.brindlet.quenderbrook";

struct KeychainError {
  enum class Kind { NotFound, Access, EmptyKey };
  Kind kind;
  std::string detail;  // the item name (NotFound) or the store's own text (Access)

  static KeychainError not_found(std::string name) { return {Kind::NotFound, std::move(name)}; }
  static KeychainError access(std::string text) { return {Kind::Access, std::move(text)}; }
  static KeychainError empty_key() { return {Kind::EmptyKey, {}}; }
  std::string message() const;
  bool operator==(const KeychainError&) const = default;
};

std::string error_text(const KeychainError& e);

[[nodiscard]] std::expected<std::string, KeychainError> get(SecretStore& store, const std::string& name);
[[nodiscard]] std::expected<void, KeychainError> set(SecretStore& store, const std::string& name,
                                                    const std::string& text);
[[nodiscard]] std::expected<void, KeychainError> del(SecretStore& store, const std::string& name);
// Reads `name`, falling back to one or two older names; what is found under an older name is moved
// to `name`.
[[nodiscard]] std::expected<std::string, KeychainError> get_migrating(SecretStore& store, const std::string& name,
                                                         const std::vector<std::string>& older);
// Copies the predecessor's items into our service once: an item we already hold is never
// overwritten. Returns how many were copied. `cut_short` holds when the store failed, or listed
// nothing, after `quitting` was requested: quitting cuts the store's waits short, so the copy may be
// incomplete.
struct Takeover {
  std::size_t copied = 0;
  bool cut_short = false;
};
Takeover copy_predecessor_items(SecretStore& store, const std::stop_token& quitting = {});

}  // namespace vorbellix::secrets::keychain
