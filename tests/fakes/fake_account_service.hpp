#pragma once
// A fake account service on 127.0.0.1 made the settings' account service, with a user signed in
// through a session kept in an in-memory secret store: what the page tests' host (POST
// /drive/account) and the shell probe's account mode set up before they drive the Account screen.
//
//   FakeAccountService service;
//   service.sign_in(shell, state, app_dir, {{"user", {{"id", "u1"}, {"email", "ada@example.com"}}},
//                                           {"routes", {{{"method", "GET"}, {"path", "/me/devices"},
//                                                        {"replies", {{{"json", Json::array()}}}}}}}});
//   service.server().on("PATCH", "/me", [](const RecordedRequest& r) { ... });
//   service.requests();  // [{"method", "path", "body"}] in the order they arrived
//
// sign_in takes {"routes": [{"method", "path", "replies": [{"status", "json" | "text"}]}], "user",
// "device_id", "profiles", "active"}, every key optional: the routes are scripted on the fake, the
// user (an account-service user record) is signed in with a session token whose payload expires in
// 2100, and the profiles (with their folders) are written to profiles.json in `app_dir`. It may be
// called again: routes add up, and the user and the profiles are replaced when the call names them
// (a later call with routes alone leaves a sign-in under way, or its outcome, alone). A bad user record or route
// throws std::runtime_error with the reason.
//
// Header only: its users link the application library (the account, settings and secrets code),
// which the rest of tests/fakes does not need.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "account/profiles.hpp"
#include "account/runtime.hpp"
#include "account/session.hpp"
#include "account/tokens.hpp"
#include "app/state.hpp"
#include "core/json.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/temp_home.hpp"
#include "platform/shell.hpp"
#include "secrets/store.hpp"

namespace vorbellix::testing {

class FakeAccountService {
 public:
  using Json = core::json::Json;

  // The fake, started on first use. Its users run with an in-memory secret store, so the session it
  // signs in never reaches the desktop's keyring.
  FakeServer& server() {
    std::lock_guard<std::mutex> l(m_);
    return started();
  }

  Json sign_in(platform::Shell& shell, app::AppState& state, const std::filesystem::path& app_dir, const Json& in) {
    std::lock_guard<std::mutex> l(m_);
    FakeServer& fake = started();
    script_routes(fake, in.value("routes", Json::array()));
    const Json user_json = in.value("user", Json(nullptr));
    std::optional<account::ApiUser> user;
    if (!user_json.is_null()) {
      auto read = account::profiles::read_api_user(user_json);
      if (!read) throw std::runtime_error(read.error());
      user = *read;
    }
    if (auto g = state.settings.lock()) {
      (*g)->account.api_base_url = fake.url();
      (*g)->account.enabled = true;
      if (in.contains("user") || !signed_in_once_) {
        (*g)->account.user_id = user ? std::optional<std::string>(user->id) : std::nullopt;
        (*g)->account.email = user ? std::optional<std::string>(user->email) : std::nullopt;
      }
    }
    signed_in_once_ = true;
    app::publish_settings(state);
    if (in.contains("profiles")) {
      for (const auto& p : in["profiles"])
        std::filesystem::create_directories(app_dir / "profiles" / p.at("id").get<std::string>());
      Json index{{"version", 1}, {"active", in.value("active", std::string("local"))}, {"profiles", in["profiles"]}};
      write_text(app_dir / "profiles.json", core::json::pretty(index));
    }
    const auto rt = state.account.load();
    if (user) {
      account::tokens::save_session(*rt, std::nullopt, {std::string(kAccessToken), "refresh"});
      std::unique_lock<std::shared_mutex> w(rt->state.m);
      account::store_approved_sign_in(rt->state.value, *user);
      rt->state.value.enabled = true;
      if (in.contains("device_id")) rt->state.value.device_id = in["device_id"].get<std::string>();
    }
    account::notify_account_changed(*rt, shell);
    account::profiles::emit_profiles_changed(shell, account::profiles::list_profiles(*rt));
    return Json{{"url", fake.url()}};
  }

  // What reached the fake so far: [{"method", "path", "body"}].
  Json requests() const {
    std::lock_guard<std::mutex> l(m_);
    Json out = Json::array();
    if (!server_) return out;
    for (const auto& r : server_->requests()) out.push_back(Json{{"method", r.method}, {"path", r.path}, {"body", r.body}});
    return out;
  }

  // The signed-in session's access token: a token whose payload expires in 2100.
  static constexpr std::string_view kAccessToken = "h.eyJleHAiOjQxMDI0NDQ4MDB9.s";

 private:
  FakeServer& started() {
    if (!server_) server_ = std::make_unique<FakeServer>();
    return *server_;
  }

  mutable std::mutex m_;
  std::unique_ptr<FakeServer> server_;
  bool signed_in_once_ = false;
};

}  // namespace vorbellix::testing
