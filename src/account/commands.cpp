#include "account/commands.hpp"

#include "account/session.hpp"
#include "core/args.hpp"
#include "core/log.hpp"
#include "core/try.hpp"

namespace vorbellix::account {

std::expected<device_flow::SigningIn, profiles::ProfileError> start_adding_account(platform::Shell& app) {
  using Code = profiles::ProfileError::Code;
  if (!accounts_enabled()) return std::unexpected(profiles::ProfileError{Code::Disabled, {}});
  if (profiles::read_index().size() >= profiles::kMaxProfiles) return std::unexpected(profiles::ProfileError{Code::Limit, {}});
  auto started = device_flow::start(app, true);
  if (!started) {
    core::log::info(kTarget, "account: adding an account did not start: {}", api::fmt_api_error(started.error()));
    return std::unexpected(profiles::ProfileError{Code::Offline, {}});
  }
  return *started;
}

}  // namespace vorbellix::account

namespace vorbellix::account::commands {

using core::json::OrderedJson;

Answer account_sign_in(platform::Shell& app) {
  if (!accounts_enabled()) return std::unexpected(std::string("accounts are not turned on"));
  VX_TRY_AS(device_flow::start(app, false), api::fmt_api_error);
  return OrderedJson(nullptr);
}

Answer account_add(platform::Shell& app) {
  auto started = start_adding_account(app);
  if (!started) return std::unexpected(profile_error_json(started.error()).dump());
  return device_flow::signing_in_json(*started);
}

Answer account_sign_out(platform::Shell& app, const core::json::Json& args) {
  auto everywhere = VX_TRY(core::args::required_bool("account_sign_out", args, "everywhere"));
  if (auto failed = sign_out(app, everywhere)) return std::unexpected(*failed);
  return OrderedJson(nullptr);
}

Answer account_state(platform::Shell& app) {
  (void)app;
  return account_view();
}

Answer account_cancel_sign_in(platform::Shell& app) {
  device_flow::cancel_sign_in(app);
  return OrderedJson(nullptr);
}

Answer account_reopen_sign_in(platform::Shell& app) {
  (void)app;
  if (auto pending = device_flow::read_pending()) device_flow::open_browser(pending->verification_url);
  return OrderedJson(nullptr);
}

Answer profiles_list(platform::Shell& app) {
  (void)app;
  // Our own compact text, read back with its key order.
  return OrderedJson::parse(profiles::write_profiles_view(profiles::list_profiles()), nullptr, false);
}

}  // namespace vorbellix::account::commands
