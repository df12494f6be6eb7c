#pragma once
// A profile's session: one secret-store item holding a small JSON record (`Vault`), and the
// process-wide cache of those records, so that a token request normally costs one lock and one
// map lookup. Each profile's item is read from the store at most once per process.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace vorbellix::account {
struct Runtime;
}

namespace vorbellix::account::tokens {

inline constexpr std::string_view kTarget = "vorbellix_lib::account::tokens";

struct Vault {
  std::optional<std::string> access;
  std::optional<std::string> refresh;
  std::optional<std::string> usage;  // the usage ledger's copy of the week, never read here
  bool operator==(const Vault&) const = default;
};

// The text form: compact, members in the order access, refresh, usage, absent ones left out.
std::string write_vault(const Vault& v);
// Null members count as absent, unknown ones are ignored; a repeated member or trailing text
// makes the item unreadable.
std::optional<Vault> parse_vault(std::string_view text);

// The secret store did not hand the item over.
struct Refused {
  bool operator==(const Refused&) const = default;
};
using Entry = std::variant<Vault, Refused>;

struct SessionCache {
  std::mutex m;
  std::map<std::string, Entry> entries;
};

struct ItemName {
  std::string name;
  bool running = false;  // belongs to the running profile
};
// The item of `profile`'s session; none: the running profile's.
ItemName session_item_name(const Runtime& rt, const std::optional<std::string>& profile);

Entry read_session(Runtime& rt, const ItemName& item);
void write_session(Runtime& rt, const std::string& name, const Vault& v);
// With the lock of `rt`'s session cache held: the entry, read from the store first when missing.
Entry& session_cache_entry(Runtime& rt, const ItemName& item);

struct Session {
  std::string access;  // empty when the vault holds none
  std::string refresh;
  bool operator==(const Session&) const = default;
};
// Refused, none (no refresh token), or the session.
using Loaded = std::variant<Refused, std::monostate, Session>;
Loaded load_session(Runtime& rt, const std::optional<std::string>& profile);

struct Pair {
  std::string access_token;
  std::string refresh_token;
};
void save_session(Runtime& rt, const std::optional<std::string>& profile, const Pair& pair);
void remove_session(Runtime& rt, const std::optional<std::string>& profile);

// The "exp" of a JSON Web Token's payload (unverified), when it reads.
std::optional<std::int64_t> token_expiry(std::string_view token);

}  // namespace vorbellix::account::tokens
