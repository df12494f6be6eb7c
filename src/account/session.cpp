#include "account/session.hpp"

#include <mutex>
#include <system_error>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace vorbellix::account {

namespace {

constexpr std::string_view kLinksTarget = "vorbellix_lib::account::links";

std::string_view status_text(AccountState::Status s) {
  switch (s) {
    case AccountState::Status::SignedIn: return "signed_in";
    case AccountState::Status::SigningIn: return "signing_in";
    case AccountState::Status::SignedOut: break;
  }
  return "signed_out";
}

std::filesystem::path pending_path() { return core::paths::profile_data_dir() / device_flow::kPendingFile; }

}  // namespace

AccountStateLock& account_state() {
  static auto* s = new AccountStateLock();
  return *s;
}

core::json::Json account_view() {
  std::shared_lock<std::shared_mutex> l(account_state().m);
  const AccountState& a = account_state().value;
  core::json::Json view{{"status", status_text(a.status)}, {"user", nullptr}};
  if (a.user) view["user"] = core::json::Json{{"id", a.user->id}, {"email", a.user->email ? core::json::Json(*a.user->email) : core::json::Json(nullptr)}};
  if (a.pending) view["user_code"] = a.pending->user_code;
  return view;
}

void emit_account_changed(platform::Shell& app, const core::json::Json& view) { app.emit(kChangedEvent, view); }

// No other profile can be signed in by this build yet, so there is nothing to refresh.
void spawn_inactive_refresh(platform::Shell& app) { (void)app; }

namespace tokens {
// Sign-in is not part of this build yet, so no session is ever stored.
std::optional<Vault> load_session() { return std::nullopt; }
}  // namespace tokens

namespace events {
void spawn_event_stream(platform::Shell& app) { (void)app; }
}  // namespace events

namespace device_flow {

std::optional<Pending> read_pending() {
  auto text = core::fs::read_file(pending_path());
  if (!text) return std::nullopt;
  auto parsed = core::json::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& j = *parsed;
  try {
    Pending p;
    p.device_code = j.at("device_code").get<std::string>();
    p.user_code = j.at("user_code").get<std::string>();
    p.verification_url = j.at("verification_url").get<std::string>();
    p.expires_at = j.at("expires_at").get<std::int64_t>();
    p.interval = j.at("interval").get<std::uint32_t>();
    p.adding = j.value("adding", false);
    return p;
  } catch (const core::json::Json::exception&) {
    return std::nullopt;
  }
}

void begin_polling(platform::Shell& app, const Pending& pending) {
  {
    std::unique_lock<std::shared_mutex> l(account_state().m);
    account_state().value = AccountState{AccountState::Status::SigningIn, std::nullopt, pending};
  }
  emit_account_changed(app, account_view());
}

void remove_pending_file() {
  std::error_code ec;
  std::filesystem::remove(pending_path(), ec);
}

}  // namespace device_flow

namespace links {

void handle_link_event(platform::Shell& app, const core::json::Json& payload) {
  if (!payload.is_array()) return;
  for (const auto& url : payload)
    if (url.is_string()) handle_deep_link(app, url.get<std::string>());
}

// The account's own links (sign-in completion and the like) come with the account service, which
// this build does not have yet; every link is one it does not handle.
void handle_deep_link(platform::Shell& app, const std::string& url) {
  (void)app;
  (void)url;
  core::log::info(kLinksTarget, "account: ignored a link it does not handle");
}

}  // namespace links

}  // namespace vorbellix::account
