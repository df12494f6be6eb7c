#pragma once
// What a remote calendar provider keeps for the run: the context it was made with, the access
// tokens in memory, every connected account's cached state, and the lock that lets one refresh run
// at a time. Google's and Outlook's are both this, each with its own context and calendar record.
#include <mutex>
#include <string>
#include <utility>

#include "calendar/delta.hpp"
#include "calendar/oauth.hpp"

namespace vorbellix::calendar {

template <class Context, class Entry>
struct Provider {
  Provider(Context made_with, std::string tokens_name, std::string accounts_name)
      : context(std::move(made_with)), tokens(std::move(tokens_name)), accounts(std::move(accounts_name)) {}
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // Drops the account's access token and cached state.
  void forget(const std::string& account) {
    tokens.drop(account);
    (void)delta::remove_accounts<Entry>(accounts, [&](const std::string& a) { return a == account; });
  }

  const Context context;
  TokenCache tokens;
  delta::Accounts<Entry> accounts;
  // Held by a refresh of the provider's accounts (and by Outlook's disconnect) from start to end.
  std::mutex refresh_lock;
};

}  // namespace vorbellix::calendar
