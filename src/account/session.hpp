#pragma once
// The account session as the set-up step restores it: the process-wide account state, the stored
// session, the account view sent as "account://changed", the pending desktop sign-in, the event
// stream, the refresh of the profiles that are not running, and deep links into the account.
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/shell.hpp"

namespace vorbellix::account {

inline constexpr std::string_view kChangedEvent = "account://changed";

struct User {
  std::string id;
  std::optional<std::string> email;
  bool operator==(const User&) const = default;
};

namespace device_flow {

inline constexpr std::string_view kPendingFile = "account-pending.json";

// A desktop sign-in waiting for the user to confirm the code in the browser.
struct Pending {
  std::string device_code;
  std::string user_code;
  std::string verification_url;
  std::int64_t expires_at = 0;
  std::uint32_t interval = 5;
  bool adding = false;  // an additional account is being added
  bool operator==(const Pending&) const = default;
};

}  // namespace device_flow

struct AccountState {
  enum class Status { SignedOut, SigningIn, SignedIn };
  Status status = Status::SignedOut;
  std::optional<User> user;                       // SignedIn
  std::optional<device_flow::Pending> pending;    // SigningIn
  bool operator==(const AccountState&) const = default;
};

// The process-wide account state behind its read-write lock.
struct AccountStateLock {
  std::shared_mutex m;
  AccountState value;
};
AccountStateLock& account_state();

// What the web front end shows of the account.
core::json::Json account_view();
void emit_account_changed(platform::Shell& app, const core::json::Json& view);

// Refreshes the sessions of the profiles that are not running, in the background.
void spawn_inactive_refresh(platform::Shell& app);

namespace tokens {

// The running profile's stored session.
struct Vault {
  User user;
  bool operator==(const Vault&) const = default;
};
std::optional<Vault> load_session();

}  // namespace tokens

namespace events {
// Starts the account event stream; returns at once.
void spawn_event_stream(platform::Shell& app);
}  // namespace events

namespace device_flow {
// account-pending.json of the running profile; nothing when missing or unreadable.
std::optional<Pending> read_pending();
// Puts the account state into signing-in, sends "account://changed" and starts polling.
void begin_polling(platform::Shell& app, const Pending& pending);
void remove_pending_file();
}  // namespace device_flow

namespace links {
// The deep-link event's payload: a list of address texts, each handed to handle_deep_link.
void handle_link_event(platform::Shell& app, const core::json::Json& payload);
void handle_deep_link(platform::Shell& app, const std::string& url);
}  // namespace links

}  // namespace vorbellix::account
