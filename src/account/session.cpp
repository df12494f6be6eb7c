/*
 * Keeps the account state in memory in step with the stored session, the settings, the profiles
 * index and the account service, and tells the interface about each change. A launch goes through
 * begin_launch, read_launch_session and finish_launch in that order; later, a periodic pass renews
 * the sessions and refreshes the user. An answer that the session is signed out leads to
 * mark_signed_out for the running profile, while other errors leave the state as it was. The state
 * lock is held for short copies and updates and released before a notification, since building the
 * view takes it again. Index changes are made under `profiles_lock`.
 */
#include "account/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "account/avatar.hpp"
#include "account/profile.hpp"
#include "account/usage.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "text/utf8.hpp"
#include "core/try.hpp"

namespace vorbellix::account {

namespace {

namespace fs = std::filesystem;
using core::json::Json;
using core::json::OrderedJson;
using Status = AccountState::Status;

constexpr std::string_view kAvatarExtensions[] = {".png", ".jpg", ".webp"};

// The order of the extensions decides: with both avatar.png and avatar.webp in the folder, the
// .png is returned. A file that cannot be examined counts as absent, because the error code keeps
// the check from throwing.
std::optional<fs::path> first_regular(const fs::path& folder, std::string_view stem) {
  for (auto ext : kAvatarExtensions) {
    fs::path p = folder / (std::string(stem) + std::string(ext));
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

// Missing details do not fail the view: a sign-in without its record gives empty texts and 0, and
// a signed-in state without a user gives null.
OrderedJson status_json(const AccountState& s) {
  OrderedJson o = OrderedJson::object();
  switch (s.status) {
    case Status::SignedOut: o["state"] = "signed_out"; break;
    case Status::SigningIn:
      o["state"] = "signing_in";
      o["user_code"] = s.signing_in ? s.signing_in->user_code : "";
      o["verification_url"] = s.signing_in ? s.signing_in->verification_url : "";
      o["expires_at"] = s.signing_in ? s.signing_in->expires_at : 0;
      break;
    case Status::SignedIn:
      o["state"] = "signed_in";
      o["user"] = s.user ? profiles::write_api_user(*s.user) : OrderedJson(nullptr);
      break;
  }
  return o;
}

// A custom avatar wins over the provider's photo, and initials are the answer when neither file
// exists or nobody is signed in.
OrderedJson avatar_json(const AccountState& s) {
  OrderedJson o{{"kind", "initials"}};
  if (s.status != Status::SignedIn || !s.user) return o;
  const fs::path dir = core::paths::profile_data_dir();
  auto found = avatar::find_custom_avatar(dir);
  if (!found) found = avatar::find_provider_photo(dir, s.user->id);
  if (!found) return o;
  // Whole seconds since 1970. It stays 0 when the file time cannot be read or lies before 1970.
  std::int64_t modified = 0;
  std::error_code ec;
  const auto t = fs::last_write_time(*found, ec);
  if (!ec) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(t).time_since_epoch());
    modified = secs.count() > 0 ? secs.count() : 0;
  }
  return OrderedJson{{"kind", "file"}, {"path", text::lossy_utf8(found->string())}, {"modified", modified}};
}

void spawn_account_sync(Runtime& rt, platform::Shell& app) {
  if (const auto& h = rt.hooks.spawn_account_sync) h(app);
}

}  // namespace

// Leaves `enabled` alone, since signing out does not switch accounts off. It takes no lock itself,
// so for the shared state the caller holds it exclusively.
void clear_account_state(AccountState& s) {
  s.status = Status::SignedOut;
  s.user.reset();
  s.signing_in.reset();
  s.device_id.reset();
}

void store_approved_sign_in(AccountState& s, ApiUser user) {
  s.status = Status::SignedIn;
  s.user = std::move(user);
  s.signing_in.reset();
}

// The ids must match, so an answer for user "a" that arrives after "b" has signed in, or after a
// sign-out, changes nothing and returns false.
bool replace_cached_user(AccountState& s, const ApiUser& user) {
  if (s.status != Status::SignedIn || !s.user || s.user->id != user.id) return false;
  s.user = user;
  return true;
}

bool accounts_enabled(Runtime& rt) {
  std::shared_lock<std::shared_mutex> l(rt.state.m);
  return rt.state.value.enabled;
}

bool is_signed_in(Runtime& rt) {
  std::shared_lock<std::shared_mutex> l(rt.state.m);
  const auto& s = rt.state.value;
  return s.enabled && s.status == Status::SignedIn && s.user;
}

std::optional<std::string> account_device_id(Runtime& rt) {
  std::shared_lock<std::shared_mutex> l(rt.state.m);
  return rt.state.value.device_id;
}

// Gives an id under the same three conditions as is_signed_in: accounts enabled, status signed in
// and a user present.
std::optional<std::string> account_user_id(Runtime& rt) {
  std::shared_lock<std::shared_mutex> l(rt.state.m);
  const auto& s = rt.state.value;
  if (!s.enabled || s.status != Status::SignedIn || !s.user) return std::nullopt;
  return s.user->id;
}

// Works from a copy of the state, so that the avatar lookup on disk runs without the lock. With
// accounts disabled the ledger is not read and "usage" is null.
OrderedJson account_view(Runtime& rt) {
  const bool enabled = accounts_enabled(rt);
  std::optional<usage::Week> week;
  if (enabled) week = usage::current_week(rt);
  AccountState copy;
  {
    std::shared_lock<std::shared_mutex> l(rt.state.m);
    copy = rt.state.value;
  }
  OrderedJson view = OrderedJson::object();
  view["enabled"] = enabled;
  view["status"] = status_json(copy);
  view["role"] = copy.status == Status::SignedIn && copy.user && copy.user->role ? OrderedJson(*copy.user->role)
                                                                                 : OrderedJson(nullptr);
  view["avatar"] = avatar_json(copy);
  view["usage"] = week ? usage::usage_view(*week) : OrderedJson(nullptr);
  return view;
}

void emit_account_changed(platform::Shell& app, const OrderedJson& view) {
  app.emit(kChangedEvent, view);
}

// Call this without holding the state lock: account_view takes it shared, and a std::shared_mutex
// must not be locked again by a thread that already owns it.
void notify_account_changed(Runtime& rt, platform::Shell& app) { emit_account_changed(app, account_view(rt)); }

api::ApiResult<std::string> current_access_token(Runtime& rt) {
  return api::access_token(api::client_from_state(rt));
}

api::ApiResult<std::string> renew_access_token(Runtime& rt, const std::string& refused) {
  return api::refresh_session(api::client_from_state(rt), refused);
}

namespace avatar {

std::optional<fs::path> find_custom_avatar(const fs::path& folder) { return first_regular(folder, "avatar"); }

std::optional<fs::path> find_provider_photo(const fs::path& folder, const std::string& user_id) {
  // The id becomes part of a file name, so one that valid_user_id rejects finds no photo.
  if (!valid_user_id(user_id)) return std::nullopt;
  return first_regular(folder / "avatars", user_id);
}

}  // namespace avatar

namespace profiles {
void emit_profiles_changed(platform::Shell& app, const ProfilesView& view) {
  // The view is written as text and parsed back into a document for the event. If the parse fails,
  // no event is sent.
  auto doc = core::json::parse_ordered(write_profiles_view(view));
  if (doc) app.emit(kProfilesChangedEvent, *doc);
}
}  // namespace profiles

namespace api {

ApiResult<Me> read_me_answer(const ApiResult<net::Response>& outcome) {
  return read_answer<Me>(VX_TRY(outcome), [](const Json& v) -> std::expected<Me, std::string> {
    if (!v.is_object()) return std::unexpected(core::json::invalid_type(v, "struct Me").text);
    auto it = v.find("user");
    if (it == v.end()) return std::unexpected(core::json::missing_field("user").text);
    auto user = VX_TRY(account::profiles::read_api_user(*it));
    return Me{std::move(user)};
  });
}

// The account service names the device it registered this installation as only in the device
// list, as the entry it marks current. Sync stamps its changes with that id and refuses to start
// without it, so it is learnt after each profile refresh while none is known, and asked for again
// by the sync commands that need it when that refresh could not learn it.
namespace {
void learn_device_id(Runtime& rt, const AccountClient& client) {
  if (account_device_id(rt)) return;
  // The request runs without the state lock, so a slow answer does not block readers of the state.
  const auto devices = fetch_device_list(client);
  if (!devices) {
    core::log::info(kTarget, "account: this device's id is not known yet: {}", fmt_api_error(devices.error()));
    return;
  }
  // An entry marked current but with an empty id does not count as found.
  const auto mine = std::ranges::find_if(*devices, [](const Device& d) { return d.current && !d.id.empty(); });
  if (mine == devices->end()) {
    core::log::info(kTarget, "account: this device's id is not known yet: the device list marks no entry as this device");
    return;
  }
  std::unique_lock<std::shared_mutex> l(rt.state.m);
  auto& s = rt.state.value;
  // Checked again because the state may have changed during the request: after a sign-out nothing
  // is stored, and an id learnt in the meantime is kept.
  if (s.status == Status::SignedIn && !s.device_id) s.device_id = mine->id;
}
}  // namespace

void learn_device_id(Runtime& rt) {
  if (account_device_id(rt) || !account_user_id(rt)) return;
  learn_device_id(rt, client_from_state(rt));
}

void fetch_me(Runtime& rt, platform::Shell& app) {
  const AccountClient client = client_from_state(rt);
  auto result = [&]() -> ApiResult<Me> {
    auto r = send_bearer(client, [](const AccountClient& c) { return net::Request::get(c.url("/me")).header("Accept", "application/json"); });
    return read_me_answer(r);
  }();
  if (result) {
    // Comes before apply_me_answer, because that starts the account sync, which needs the device
    // id.
    learn_device_id(rt, client);
    return apply_me_answer(rt, app, *result);
  }
  // Only this kind of error ends the session. Others, such as a failed connection, are logged and
  // the cached user stays.
  if (result.error().kind == ApiError::Kind::SignedOut) return mark_signed_out(rt, app);
  core::log::info(kTarget, "account: profile not refreshed: {}", fmt_api_error(result.error()));
}

}  // namespace api

void apply_me_answer(Runtime& rt, platform::Shell& app, const Me& me) {
  bool applied = false;
  {
    std::unique_lock<std::shared_mutex> l(rt.state.m);
    applied = replace_cached_user(rt.state.value, me.user);
  }
  // The view and the sync hook get their turn even when the answer was not applied; the index and
  // photo steps below need an applied one.
  notify_account_changed(rt, app);
  spawn_account_sync(rt, app);
  if (!applied) return;
  const ApiUser& user = me.user;
  if (auto entry = profiles::current_profile(rt)) {
    // Compares the three copied fields first, so that an unchanged user causes neither a write of
    // profiles.json nor an event.
    const bool same = entry->email == user.email && entry->name == user.name && entry->avatar_url == user.avatar_url;
    if (!same) {
      std::expected<void, profiles::ProfileError> written;
      {
        // The index is read again under the lock instead of reusing `entry`, so the write starts
        // from the file's current content and keeps changes other holders of the lock made since.
        std::lock_guard<std::mutex> l(rt.profiles_lock);
        const fs::path root = profiles::root_dir();
        auto index = profiles::parse_index_file(root);
        if (!index) {
          written = std::unexpected(profiles::io_error("no readable profiles.json"));
        } else if (auto found = profiles::find_profile(index->profiles, rt.profile.id); !found) {
          written = std::unexpected(found.error());
        } else {
          (*found)->email = user.email;
          (*found)->name = user.name;
          (*found)->avatar_url = user.avatar_url;
          written = profiles::write_index(root, *index);
        }
      }
      if (written) profiles::emit_profiles_changed(app, profiles::list_profiles(rt));
      else core::log::info(kTarget, "account: the profiles index was not updated: {}", written.error().message());
    }
  }
  const bool provider = std::ranges::find(user.providers, "apple") != user.providers.end() ||
                        std::ranges::find(user.providers, "google") != user.providers.end();
  const fs::path dir = core::paths::profile_data_dir();
  // A download starts only for a user with Apple or Google among the providers and a photo
  // address, and only while no custom avatar or stored photo exists, so later refreshes do not
  // fetch it again.
  if (provider && user.avatar_url && !avatar::find_custom_avatar(dir) && !avatar::find_provider_photo(dir, user.id)) {
    if (const auto& h = rt.hooks.spawn_photo_download) h(app, user.id, *user.avatar_url, dir.string());
    else avatar::spawn_photo_download(rt, app, dir, *user.avatar_url, user.id);
  }
}

// Removes the running profile's session, clears the settings' account keys, marks the index entry
// and then clears the state. The notification comes after all of these, so the view it builds
// shows the finished sign-out. A failure to mark the index is logged and does not stop the rest.
void mark_signed_out(Runtime& rt, platform::Shell& app) {
  events::stop_event_stream(rt);
  tokens::remove_session(rt, std::nullopt);
  auto& hooks = rt.hooks;
  if (hooks.spawn_sync_stop) hooks.spawn_sync_stop();
  if (hooks.set_account_keys) hooks.set_account_keys(std::nullopt, std::nullopt);
  if (auto id = profiles::take_running_profile(rt)) {
    if (auto marked = profiles::mark_profile_signed_out(rt.profiles_lock, *id); !marked)
      core::log::warn(kTarget, "account: the profile is not marked signed out: {}", marked.error().message());
    profiles::emit_profiles_changed(app, profiles::list_profiles(rt));
  }
  {
    std::unique_lock<std::shared_mutex> l(rt.state.m);
    clear_account_state(rt.state.value);
  }
  notify_account_changed(rt, app);
  spawn_account_sync(rt, app);
}

// Asks for an access token to find out whether the session still holds. An error other than
// SignedOut returns without a notification, leaving the account signed in.
void refresh_account(Runtime& rt, platform::Shell& app) {
  auto token = api::access_token(api::client_from_state(rt));
  if (!token) {
    if (token.error().kind == api::ApiError::Kind::SignedOut) mark_signed_out(rt, app);
    return;
  }
  notify_account_changed(rt, app);
  spawn_account_sync(rt, app);
}

std::optional<std::string> sign_out(Runtime& rt, platform::Shell& app, bool everywhere) {
  // The service is asked first, because mark_signed_out removes the session this request relies
  // on. The local sign-out follows even if the request fails; the returned text then tells the
  // caller about the failure.
  auto result = api::logout(api::client_from_state(rt), everywhere);
  if (const auto& h = rt.hooks.sign_out_sync) h();
  mark_signed_out(rt, app);
  if (result) return std::nullopt;
  return api::fmt_api_error(result.error());
}

bool release_armed_press(Runtime& rt, platform::Shell& app) {
  (void)app;
  const auto& h = rt.hooks.release_armed_press;
  // Without the hook there is no dictation to let go of, so the answer is true.
  return h ? h() : true;
}

void prepare_switch(Runtime& rt) {
  if (const auto& flush = rt.hooks.flush_for_switch) {
    // Both no value and 0 mean nothing to report; a value of 3 is logged as three waiting records.
    // The switch goes on in either case.
    if (auto waiting = flush(); waiting && *waiting != 0)
      core::log::info("vorbellix_lib::sync::commands", "sync: {} records wait in this profile for its next launch", *waiting);
  }
}

void relaunch_as_profile(Runtime& rt, platform::Shell& app) {
  prepare_switch(rt);
  events::stop_event_stream(rt);
  // read_launch_session resumes a pending sign-in it finds, so the file is removed before the
  // restart to keep the next process from picking this one up.
  device_flow::remove_pending_file(rt);
  core::log::info(kTarget, "account: relaunching as another profile");
  if (const auto& restart = rt.hooks.restart) restart(app);
  else app.request_exit(platform::kRestartCode);
}

// Refreshes the running profile first if it is signed in, then visits the other signed-in profiles
// in the index and renews those that are due. One failing profile does not stop the pass.
void refresh_inactive_pass(Runtime& rt, platform::Shell& app) {
  bool running_signed_in = false;
  {
    std::shared_lock<std::shared_mutex> l(rt.state.m);
    running_signed_in = rt.state.value.status == Status::SignedIn && rt.state.value.user;
  }
  if (running_signed_in) {
    refresh_account(rt, app);
    api::fetch_me(rt, app);
    usage::send_usage(rt, app);
  }
  // Read once, so every age and every stamp of this pass refers to the same moment.
  const auto pass_time = rt.clock->now();
  bool changed = false;
  const std::string running_id = rt.profile.id;
  for (const auto& entry : profiles::read_index()) {
    if (entry.id == running_id || entry.state != profiles::ProfileState::SignedIn) continue;
    // A missing, non-text or unreadable stamp leaves the profile due.
    bool due = true;
    if (auto it = entry.extra.find("refreshedAt"); it != entry.extra.end() && it->is_string()) {
      if (auto t = core::rfc3339::parse(it->get<std::string>())) {
        const auto age = std::chrono::floor<std::chrono::seconds>(pass_time - t->instant);
        // Due from 604,800 whole seconds, which is seven days. An age of 604,799.9 is floored to
        // 604,799 and waits for a later pass, as does a stamp in the future, whose age is
        // negative.
        due = age.count() > 604'799;
      }
    }
    if (!due) continue;
    auto token = api::access_token(api::client_for_session(rt, entry.id));
    if (!token && token.error().kind == api::ApiError::Kind::SignedOut) {
      core::log::info(kTarget, "account: an inactive profile's session was revoked");
      tokens::remove_session(rt, entry.id);
      if (profiles::mark_profile_signed_out(rt.profiles_lock, entry.id)) changed = true;
      continue;
    }
    // The stamp is not touched on these errors, so the profile is still due at the next pass.
    if (!token) {
      core::log::info(kTarget, "account: an inactive profile was not refreshed: {}", api::fmt_api_error(token.error()));
      continue;
    }
    // Taken after the token request, so the network is not waited on under this lock, and held
    // from the read to the write. A profile removed from the index since the loop began is not
    // found here and is skipped.
    std::lock_guard<std::mutex> l(rt.profiles_lock);
    const fs::path root = profiles::root_dir();
    auto index = profiles::parse_index_file(root);
    if (!index) continue;
    auto found = profiles::find_profile(index->profiles, entry.id);
    if (!found) continue;
    (*found)->extra["refreshedAt"] = core::rfc3339::format_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(pass_time));
    if (profiles::write_index(root, *index)) changed = true;
  }
  // One event covers the whole pass, however many entries changed.
  if (changed) profiles::emit_profiles_changed(app, profiles::list_profiles(rt));
  notify_account_changed(rt, app);
}

void spawn_inactive_refresh(Runtime& rt, platform::Shell& app) {
  platform::Shell* shell = &app;
  // The runtime owns its tasks and joins them before it goes away.
  rt.tasks.spawn("account-refresh", [&rt, shell](std::stop_token stop) {
    // The first pass runs at once and the next ones follow 21,600 seconds, or six hours, apart.
    // The loop ends when wait_for returns false because the task was asked to stop.
    do {
      refresh_inactive_pass(rt, *shell);
    } while (wait_for(rt, stop, std::chrono::seconds(21'600)));
  });
}

// Leaves a default state with only `enabled` set. finish_launch compares against exactly this
// value, so a field set here must be set there too.
void begin_launch(Runtime& rt, bool enabled) {
  std::unique_lock<std::shared_mutex> l(rt.state.m);
  rt.state.value = AccountState{};
  rt.state.value.enabled = enabled;
}

// Collects what finish_launch needs into a value and leaves signing the user in to that step, so
// the slow reads can be done off the main thread.
LaunchSession read_launch_session(Runtime& rt, bool enabled) {
  LaunchSession out;
  out.enabled = enabled;
  if (!enabled) return out;
  const settings::Account settings = account_settings(rt);
  // The session item and the usage ledger are read here, whoever is signed in: the account view
  // that finish_launch sends on the main thread reads the ledger's week from both, and a first read
  // there would hold the main thread on the keyring.
  const auto kept = tokens::load_session(rt, std::nullopt);
  (void)usage::current_week(rt);
  // Needs both settings and a kept session: an id and email without a session start signed out.
  // The user has just these two fields until fetch_me brings the others.
  if (settings.user_id && settings.email && !std::holds_alternative<std::monostate>(kept))
    out.user = ApiUser{.id = *settings.user_id, .email = *settings.email};
  if (auto pending = device_flow::read_pending(rt)) {
    // Signed in and the record signed in the running profile: the sign-in it waited for is done.
    if (!out.user || pending->adding) out.resume = std::move(*pending);
    else device_flow::remove_pending_file(rt);
  }
  return out;
}

// Expects begin_launch to have run with the same `enabled` value. If the state has changed since,
// the saved user, the event stream and the resumed sign-in are all skipped, but the view is still
// sent and the sync hook still called.
void finish_launch(Runtime& rt, platform::Shell& app, const LaunchSession& read) {
  bool untouched = true;
  {
    std::unique_lock<std::shared_mutex> l(rt.state.m);
    AccountState fresh;
    fresh.enabled = read.enabled;
    // Only the state begin_launch left is replaced; a sign-in begun since keeps its own.
    untouched = rt.state.value == fresh;
    if (untouched && read.user) store_approved_sign_in(fresh, *read.user);
    if (untouched) rt.state.value = std::move(fresh);
  }
  notify_account_changed(rt, app);
  spawn_account_sync(rt, app);
  if (!read.enabled || !untouched) return;
  if (is_signed_in(rt)) events::spawn_event_stream(rt, app);
  if (read.resume) device_flow::begin_polling(rt, app, *read.resume);
}

// Runs all three launch steps on the calling thread, including the reads of the secret store.
void restore_at_launch(Runtime& rt, platform::Shell& app, bool enabled) {
  begin_launch(rt, enabled);
  finish_launch(rt, app, read_launch_session(rt, enabled));
}

namespace links {

namespace {
bool absolute_url(std::string_view s) {
  const auto sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s.substr(0, sep))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}
}  // namespace

void handle_link_event(Runtime& rt, platform::Shell& app, const Json& payload) {
  if (!payload.is_array()) return;
  std::vector<std::string> urls;
  for (const auto& u : payload) {
    // One entry that is not text or not an absolute URL discards the whole payload, since no link
    // is handled until all have been checked.
    if (!u.is_string() || !absolute_url(u.get<std::string>())) return;
    urls.push_back(u.get<std::string>());
  }
  for (const auto& u : urls) handle_deep_link(rt, app, u);
}

void handle_deep_link(Runtime& rt, platform::Shell& app, const std::string& url) {
  if (!accounts_enabled(rt)) return;
  constexpr std::string_view kScheme = "vorbellix://";
  if (!url.starts_with(kScheme)) {
    core::log::info(kTarget, "account: ignored a link it does not handle");
    return;
  }
  std::string route = url.substr(kScheme.size());
  // Drops the query, the fragment and then trailing slashes: "auth/done/?x=1" becomes "auth/done/"
  // and then "auth/done". With neither "?" nor "#" the route is kept whole.
  route = route.substr(0, route.find_first_of("?#"));
  while (!route.empty() && route.back() == '/') route.pop_back();
  if (route != "auth/done") {
    core::log::info(kTarget, "account: ignored a link it does not handle");
    return;
  }
  platform::show_main_window(app);
  // Cuts short a wait in progress on this wake-up, so a waiting sign-in can go on before its
  // period ends. Nothing in the link's query is used, and with no wait in progress the raise has
  // no effect.
  rt.sign_in_wake.raise();
}

}  // namespace links

}  // namespace vorbellix::account
