#pragma once
// What a remote calendar provider keeps for the run: the context it was made with, the access
// tokens in memory, every connected account's cached state, and the lock that lets one refresh run
// at a time. Google's and Outlook's are both this, each with its own context and calendar record.
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/delta.hpp"
#include "calendar/oauth.hpp"
#include "core/log.hpp"

namespace vorbellix::calendar {

template <class Context, class Entry>
struct Provider {
  Provider(Context made_with, std::string tokens_name, std::string accounts_name, std::shared_ptr<const core::Clock> clock)
      : context(std::move(made_with)), tokens(std::move(tokens_name), std::move(clock)), accounts(std::move(accounts_name)) {}
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // Drops the account's access token and cached state.
  void forget(const std::string& account) {
    tokens.drop(account);
    (void)delta::remove_accounts<Entry>(accounts, [&](const std::string& a) { return a == account; });
  }

  // Refreshes the listed accounts one after the other under the refresh lock; `refresh_one`
  // (AccountCache<Entry> copy, account) reads one account from a copy of its cached state and gives
  // the new state or a failure text. The outcome is stored when it is back: a failure becomes the
  // account's last error (a "401" in it also drops the access token) and is logged under
  // `log_target` as "<name> calendar: …". A cache whose lock is poisoned by then drops the outcome,
  // failure or success, with nothing logged. Accounts no longer listed leave the cache.
  template <class RefreshOne>
  void refresh_accounts(const std::vector<std::string>& list, std::string_view log_target, std::string_view name,
                        RefreshOne&& refresh_one) {
    std::lock_guard<std::mutex> refreshing(refresh_lock);
    for (const auto& account : list) {
      auto result = refresh_one(delta::take_account(accounts, account), account);
      if (!accounts.lock().has_value()) continue;
      if (result) {
        delta::store_account(accounts, account, std::move(*result));
        continue;
      }
      if (result.error().find("401") != std::string::npos) tokens.drop(account);
      core::log::warn(log_target, "{} calendar: {} could not be read: {}", name, account, result.error());
      delta::record_failure(accounts, account, result.error());
    }
    (void)delta::remove_accounts<Entry>(
        accounts, [&](const std::string& account) { return std::ranges::find(list, account) == list.end(); });
  }

  const Context context;
  TokenCache tokens;
  delta::Accounts<Entry> accounts;
  // Held by a refresh of the provider's accounts (and by Outlook's disconnect) from start to end.
  std::mutex refresh_lock;
};

}  // namespace vorbellix::calendar
