#pragma once
// The account state: where the running profile stands with the account service, behind one
// read-write lock. Writers hold the write lock only while they replace members; nobody builds the
// view or sends an event while holding it.
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>

#include "account/profiles.hpp"

namespace vorbellix::account {

using profiles::ApiUser;

namespace device_flow {

inline constexpr std::string_view kPendingFile = "account-pending.json";

// The signing-in view: what the start returns, what `account_add` answers and what the account
// status "signing_in" holds.
struct SigningIn {
  std::string user_code;
  std::string verification_url;
  std::int64_t expires_at = 0;  // Unix seconds
  bool operator==(const SigningIn&) const = default;
};

// A desktop sign-in under way. account-pending.json holds all but the device code, which lives in
// the secret store.
struct Pending {
  std::string device_code;
  std::string user_code;
  std::string verification_url;
  std::int64_t expires_at = 0;
  std::uint64_t interval = 5;
  bool adding = false;  // another account is being added
  bool operator==(const Pending&) const = default;
};

}  // namespace device_flow

struct AccountState {
  enum class Status { SignedOut, SigningIn, SignedIn };
  Status status = Status::SignedOut;
  std::optional<ApiUser> user;                          // SignedIn
  std::optional<device_flow::SigningIn> signing_in;     // SigningIn
  bool enabled = false;                                 // the accounts-enabled flag
  std::optional<std::string> device_id;
  bool operator==(const AccountState&) const = default;
};

struct AccountStateLock {
  std::shared_mutex m;
  AccountState value;
};

// The status becomes signed out and the device id is forgotten; the flag stays.
void clear_account_state(AccountState& s);
// The approved user becomes the signed-in user (a signing-in status ends).
void store_approved_sign_in(AccountState& s, ApiUser user);
// Replaces the cached user when signed in as the same id; true when it did.
bool replace_cached_user(AccountState& s, const ApiUser& user);

}  // namespace vorbellix::account
