/*
 * Answers the front end's account and profile commands by calling the sign-in flow, session,
 * profile and avatar code. Failures come back through VX_TRY or VX_TRY_AS as text, and commands
 * with nothing to report answer null. Starting a sign-in returns once polling has been handed to a
 * task; its result arrives later as an event. The account state is read under its shared lock
 * where it is touched directly here.
 */
#include "account/commands.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "account/avatar.hpp"
#include "account/command_errors.hpp"
#include "account/runtime.hpp"
#include "account/session.hpp"
#include "core/args.hpp"
#include "core/base64.hpp"
#include "core/paths.hpp"
#include "core/url.hpp"
#include "core/log.hpp"
#include "core/try.hpp"

namespace vorbellix::account {

std::expected<device_flow::SigningIn, profiles::ProfileError> start_adding_account(Runtime& rt, platform::Shell& app) {
  using Code = profiles::ProfileError::Code;
  if (!accounts_enabled(rt)) return std::unexpected(profiles::ProfileError{Code::Disabled, {}});
  // This check takes no lock, and the index may change while the user approves in the browser, so
  // choose_profile counts again under profiles_lock before it adds an entry.
  if (profiles::read_index().size() >= profiles::kMaxProfiles) return std::unexpected(profiles::ProfileError{Code::Limit, {}});
  // With true, the attempt leaves the running account's state alone while it polls.
  auto started = device_flow::start(rt, app, true);
  if (!started) {
    // Whatever the cause, the caller gets Offline, so the real error is kept only in this log
    // line.
    core::log::info(kTarget, "account: adding an account did not start: {}", api::fmt_api_error(started.error()));
    return std::unexpected(profiles::ProfileError{Code::Offline, {}});
  }
  return *started;
}

}  // namespace vorbellix::account

namespace vorbellix::account::commands {

using core::json::OrderedJson;

Answer account_sign_in(Runtime& rt, platform::Shell& app) {
  if (!accounts_enabled(rt)) return std::unexpected(std::string("accounts are not turned on"));
  // With false, begin_polling moves the account state to SigningIn, so the answer itself carries
  // nothing.
  VX_TRY_AS(device_flow::start(rt, app, false), api::fmt_api_error);
  return OrderedJson(nullptr);
}

Answer account_add(Runtime& rt, platform::Shell& app) {
  const auto started = VX_TRY_AS(start_adding_account(rt, app), profile_error_text);
  return device_flow::signing_in_json(started);
}

Answer account_sign_out(Runtime& rt, platform::Shell& app, const core::json::Json& args) {
  auto everywhere = VX_TRY(core::args::required_bool("account_sign_out", args, "everywhere"));
  // sign_out gives back a value only when it failed, and that value is the error text.
  if (auto failed = sign_out(rt, app, everywhere)) return std::unexpected(*failed);
  return OrderedJson(nullptr);
}

Answer account_state(Runtime& rt, platform::Shell& app) {
  (void)app;
  return account_view(rt);
}

Answer account_cancel_sign_in(Runtime& rt, platform::Shell& app) {
  // This succeeds even when no attempt is under way; the cancelled event is sent then too.
  device_flow::cancel_sign_in(rt, app);
  return OrderedJson(nullptr);
}

Answer account_reopen_sign_in(Runtime& rt, platform::Shell& app) {
  (void)app;
  // An expired or unreadable record gives nothing here, and the command still answers null.
  // Polling is neither restarted nor prolonged.
  if (auto pending = device_flow::read_pending(rt)) device_flow::open_browser(rt, pending->verification_url);
  return OrderedJson(nullptr);
}

Answer profiles_list(Runtime& rt, platform::Shell& app) {
  (void)app;
  // Our own compact text, read back with its key order.
  return OrderedJson::parse(profiles::write_profiles_view(profiles::list_profiles(rt)), nullptr, false);
}

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kAccountPages{{
    {"account", "/account"},
    {"devices", "/account#devices"},
    {"delete", "/account#privacy"},
    {"privacy", "/privacy"},
    {"terms", "/terms"},
}};

// For other schemes nothing is returned, so a port written in the address is always kept for them.
std::optional<std::uint16_t> default_port_of(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return std::nullopt;
}

}  // namespace

// Keeps only scheme, host and port of the service address; its own path and query are dropped. A
// service on port 8443 with path /api and the page "devices" gives the same host with
// :8443/account#devices.
std::expected<std::string, std::string> account_page_url(std::string_view page, std::string_view service) {
  std::string_view path;
  for (const auto& [name, p] : kAccountPages)
    if (name == page) path = p;
  // No path in the table is empty, so an empty one means that the name was not found.
  if (path.empty()) return std::unexpected(fmt::format("no such account page: {}", page));
  const auto parsed = VX_TRY_AS(core::url::parse(service), core::message_of);
  if (!parsed.has_authority || parsed.host.empty()) return std::unexpected(std::string("the account service address names no host"));
  std::string origin = parsed.scheme + "://" + parsed.host;
  // 443 is left out for https but kept for http, because each port is compared with its own
  // scheme's default.
  if (parsed.port && parsed.port != default_port_of(parsed.scheme)) origin += fmt::format(":{}", *parsed.port);
  return origin + std::string(path);
}

Answer account_open_site(Runtime& rt, platform::Shell& app, const core::json::Json& args) {
  (void)app;
  const auto page = VX_TRY(core::args::required_string("account_open_site", args, "page"));
  const auto url = VX_TRY(account_page_url(page, account_settings(rt).api_base_url));
  auto opener = rt.opener;
  // Unlike open_browser, which returns silently without an opener, this command tells the caller.
  if (!opener) return std::unexpected(std::string("no web browser can be opened here"));
  VX_TRY_AS(opener->open(url), core::message_of);
  return OrderedJson(nullptr);
}

Answer account_set_avatar(Runtime& rt, platform::Shell& app, const core::json::Json& args) {
  const auto path = VX_TRY(core::args::optional_string("account_set_avatar", args, "path"));
  // A failed save keeps its own error, while a failed removal is reported as AvatarUnreadable. The
  // account view is rebuilt only after the files have changed.
  if (path) {
    VX_TRY_AS(avatar::save_custom_avatar(*path), error_text);
  } else if (auto removed = avatar::remove_custom_avatar(core::paths::profile_data_dir()); !removed) {
    return std::unexpected(error_text(AccountCommandError::AvatarUnreadable));
  }
  return avatar::apply_custom_avatar(rt, app);
}

Answer account_avatar_image(Runtime& rt, platform::Shell& app) {
  (void)app;
  std::string user_id;
  {
    // The shared lock covers just the copy of the user id, so reading and encoding the picture
    // below does not hold up writers of the state.
    auto& held = rt.state;
    std::shared_lock<std::shared_mutex> l(held.m);
    const auto& s = held.value;
    if (s.status != AccountState::Status::SignedIn || !s.user) return OrderedJson(nullptr);
    user_id = s.user->id;
  }
  const auto folder = core::paths::profile_data_dir();
  auto found = avatar::find_custom_avatar(folder);
  // The user's own picture wins; the provider's photo is looked up by user id only when there is
  // none.
  if (!found) found = avatar::find_provider_photo(folder, user_id);
  if (!found) return OrderedJson(nullptr);
  const auto bytes = avatar::read_image_file(*found);
  if (!bytes || bytes->size() > avatar::kMaxImageBytes) return OrderedJson(nullptr);
  // The type is taken from the bytes, not from the file name, and an unknown one gives null like
  // the other misses.
  const auto kind = avatar::image_kind(*bytes);
  if (!kind) return OrderedJson(nullptr);
  return OrderedJson(fmt::format("data:{};base64,{}", avatar::mime_type_of(*kind), core::base64_encode(*bytes)));
}

}  // namespace vorbellix::account::commands
