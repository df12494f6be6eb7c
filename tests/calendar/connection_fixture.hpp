#pragma once
// What the Google and Outlook connection tests share: a keyring in memory, a clock held at
// 2025-03-01T09:00:00Z, the user's browser, the provider's stand-in service, the settings the
// connection commands read and change (under a lock of their own), and calendar clients made for
// each test.
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "calendar/clients.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "fakes/fake_server.hpp"
#include "meeting/calls/platform.hpp"
#include "scripted_browser.hpp"
#include "secrets/keychain.hpp"
#include "secrets/store.hpp"

namespace vorbellix::calendar_testing {

inline constexpr std::int64_t kNowMs = 1'740'819'600'000;  // 2025-03-01T09:00:00Z

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<secrets::MemoryStore>();
    clock = std::make_shared<core::ManualClock>();
    clock->set_ms(kNowMs);
    browser = std::make_shared<ScriptedBrowser>();
    svc.snapshot = [this] {
      std::lock_guard<std::mutex> l(m);
      return held;
    };
    // The lists and the own client id the commands write.
    svc.change = [this](const std::function<core::json::Json(const settings::Settings&)>& patch)
        -> std::expected<settings::Settings, std::string> {
      std::lock_guard<std::mutex> l(m);
      const auto p = patch(held)["notetaker"];
      if (p.contains("google_calendars")) held.notetaker.google_calendars = p["google_calendars"].get<std::vector<std::string>>();
      if (p.contains("gmail_client_id")) held.notetaker.gmail_client_id = p["gmail_client_id"];
      if (p.contains("outlook_calendars"))
        held.notetaker.outlook_calendars = p["outlook_calendars"].get<std::vector<std::string>>();
      return held;
    };
  }

  // Calendar clients with these contexts, the test's keyring and clock, no desktop store and the
  // meeting module's link rules.
  std::unique_ptr<calendar::Clients> clients_with(calendar::google::Context google,
                                                  calendar::outlook::Context outlook) {
    google.secrets = store;
    outlook.secrets = store;
    return std::make_unique<calendar::Clients>(std::move(google), std::move(outlook), nullptr,
                                               meeting::calls::calendar_link_rules(),
                                               std::make_shared<core::SystemTimeZone>(), clock);
  }

  std::expected<std::string, std::string> stored(const std::string& name) {
    auto v = secrets::keychain::get(*store, name);
    if (!v) return std::unexpected(v.error().message());
    return *v;
  }

  template <class Entry>
  static std::size_t events_of(calendar::delta::Accounts<Entry>& accounts, const std::string& account) {
    const auto cache = calendar::delta::take_account(accounts, account);
    std::size_t n = 0;
    for (const auto& [id, d] : cache.deltas) n += d.events.size();
    return n;
  }

  // Poisons a provider's cache the way a reader failing while it holds the lock does.
  template <class Entry>
  static void poison(calendar::delta::Accounts<Entry>& accounts) {
    try {
      auto held_lock = accounts.lock();
      throw std::runtime_error("a reader failed");
    } catch (const std::runtime_error&) {
    }
  }

  // A refresh whose calendar list (at `list_path`) answers 401 after the provider's cache was
  // poisoned meanwhile: the outcome is dropped unhandled, so the access token stays.
  template <class Provider>
  void refresh_poisoned_meanwhile(Provider& provider, const std::string& account, const std::string& list_path,
                                  const std::function<void()>& refresh) {
    provider.tokens.put(account, "cached", 3600);
    server.on("GET", list_path, [&provider](const testing::RecordedRequest&) {
      poison(provider.accounts);
      return testing::FakeReply::text("no", 401);
    });
    refresh();
    ASSERT_TRUE(provider.accounts.is_poisoned());
    EXPECT_EQ(provider.tokens.usable(account), "cached");
  }

  testing::FakeServer server;
  std::shared_ptr<secrets::MemoryStore> store;
  std::shared_ptr<core::ManualClock> clock;
  std::shared_ptr<ScriptedBrowser> browser;
  std::mutex m;
  settings::Settings held;
  calendar::CommandServices svc;
  nlohmann::json exchange_answer = {{"access_token", "connect-access"}, {"expires_in", 3599}, {"refresh_token", "refresh-1"}};
  int exchange_status = 200;
};

}  // namespace vorbellix::calendar_testing
