/*
 * Runs the account commands: each checks its arguments, calls the account service, reads the
 * answer strictly and gives back JSON or a rejection text. The read functions turn a response into
 * a struct or an error, the write functions turn structs into the JSON for the caller, and the
 * command bodies join the two. The held user in the runtime's state is shared, so it is read and
 * patched under the state's lock, while requests run without that lock. Changes to the held user
 * are announced after the lock is released.
 */
#include "account/profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <shared_mutex>

#include "account/avatar.hpp"
#include "account/profile_switch.hpp"
#include "account/runtime.hpp"
#include "account/session.hpp"
#include "account/usage.hpp"
#include "core/args.hpp"
#include "core/ascii.hpp"
#include "core/json.hpp"
#include "core/try.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::account {

namespace {

using core::json::Json;
using core::json::OrderedJson;

// The error text for an answer that is valid JSON but holds no readable device list.
constexpr std::string_view kNoDeviceListShape = "data did not match any variant of untagged enum DeviceList";

// An unset text is written as null, so its key is still present in the output.
OrderedJson opt_text_json(const std::optional<std::string>& s) { return s ? OrderedJson(*s) : OrderedJson(nullptr); }

// nullopt: the device does not read.
std::optional<Device> read_device(const Json& v) {
  // Only id and name are required. An optional text may be absent or null, but one of another
  // type, such as a number for platform, makes the whole device unreadable.
  if (!v.is_object()) return std::nullopt;
  Device d;
  auto id = v.find("id");
  auto name = v.find("name");
  if (id == v.end() || !id->is_string() || name == v.end() || !name->is_string()) return std::nullopt;
  d.id = id->get<std::string>();
  d.name = name->get<std::string>();
  const std::pair<const char*, std::optional<std::string> Device::*> optional[] = {
      {"platform", &Device::platform},     {"os_version", &Device::os_version}, {"app_version", &Device::app_version},
      {"created_at", &Device::created_at}, {"last_seen_at", &Device::last_seen_at}};
  for (const auto& [key, member] : optional) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    d.*member = it->get<std::string>();
  }
  // Unlike the optional texts, a null here is refused; only an absent key leaves the flag false.
  if (auto c = v.find("current"); c != v.end()) {
    if (!c->is_boolean()) return std::nullopt;
    d.current = c->get<bool>();
  }
  return d;
}

std::optional<std::vector<Device>> read_device_array(const Json& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<Device> out;
  for (const auto& e : list) {
    auto d = read_device(e);
    // One unreadable device rejects the whole list, so a caller never gets a list with silent
    // gaps.
    if (!d) return std::nullopt;
    out.push_back(std::move(*d));
  }
  return out;
}

std::expected<std::uint64_t, std::string> read_count(const Json& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end()) return std::unexpected(core::json::missing_field(key).text);
  // Negative and fractional numbers are refused here, so -1 cannot wrap round to a huge count.
  if (!it->is_number_unsigned()) return std::unexpected(core::json::invalid_type(*it, "u64").text);
  return it->get<std::uint64_t>();
}

std::expected<std::string, std::string> read_required_text(const Json& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end()) return std::unexpected(core::json::missing_field(key).text);
  if (!it->is_string()) return std::unexpected(core::json::invalid_type(*it, "a string").text);
  return it->get<std::string>();
}

// Fields are read in a fixed order and VX_TRY returns at the first bad one, so the error names
// that field alone. An empty history_weeks array is fine, but a missing one is an error.
std::expected<UsageHistory, std::string> read_usage_history(const Json& v) {
  if (!v.is_object()) return std::unexpected(core::json::invalid_type(v, "struct UsageHistory").text);
  UsageHistory h;
  h.week_start = VX_TRY(read_required_text(v, "week_start"));
  h.week_reset_at = VX_TRY(read_required_text(v, "week_reset_at"));
  h.words = VX_TRY(read_count(v, "words"));
  h.meetings = VX_TRY(read_count(v, "meetings"));
  auto weeks = v.find("history_weeks");
  if (weeks == v.end()) return std::unexpected(core::json::missing_field("history_weeks").text);
  if (!weeks->is_array()) return std::unexpected(core::json::invalid_type(*weeks, "a sequence").text);
  for (const auto& w : *weeks) {
    if (!w.is_object()) return std::unexpected(core::json::invalid_type(w, "struct HistoryWeek").text);
    HistoryWeek week;
    week.week_start = VX_TRY(read_required_text(w, "week_start"));
    week.words = VX_TRY(read_count(w, "words"));
    week.meetings = VX_TRY(read_count(w, "meetings"));
    h.history_weeks.push_back(std::move(week));
  }
  return h;
}

}  // namespace

namespace api {

ApiResult<ApiUser> read_user_response(const net::Response& r) {
  return read_answer<ApiUser>(r, [](const Json& v) { return profiles::read_api_user(v); });
}

ApiResult<Deletion> read_deletion_response(const net::Response& r) {
  return read_answer<Deletion>(r, [](const Json& v) -> std::expected<Deletion, std::string> {
    if (!v.is_object()) return std::unexpected(core::json::invalid_type(v, "struct Deletion").text);
    Deletion d;
    // An absent or null delete_at leaves the date unset, and apply_deletion then clears the date
    // of the held user.
    if (auto it = v.find("delete_at"); it != v.end() && !it->is_null()) {
      if (!it->is_string()) return std::unexpected(core::json::invalid_type(*it, "a string").text);
      d.delete_at = it->get<std::string>();
    }
    return d;
  });
}

ApiResult<std::vector<Device>> read_device_list_response(const net::Response& r) {
  Json doc;
  // With status 204 the body is not parsed and doc stays null, which is neither an object nor an
  // array, so the answer ends as the shape error below.
  if (r.status != 204) {
    auto parsed = core::json::parse_unique_keys(r.body);
    if (!parsed) {
      // A body that parses once repeated keys are allowed is JSON of neither shape.
      if (core::json::parse(r.body)) return std::unexpected(ApiError::unexpected(std::string(kNoDeviceListShape)));
      return std::unexpected(ApiError::unexpected(parsed.error().text));
    }
    doc = std::move(*parsed);
  }
  // An object is searched only for its devices key. If that is missing or unreadable, control
  // falls through to the shape error without trying the object as a bare array.
  if (doc.is_object()) {
    if (auto list = doc.find("devices"); list != doc.end())
      if (auto devices = read_device_array(*list)) return *std::move(devices);
  } else if (auto devices = read_device_array(doc)) {
    return *std::move(devices);
  }
  return std::unexpected(ApiError::unexpected(std::string(kNoDeviceListShape)));
}

ApiResult<UsageHistory> read_usage_history_response(const net::Response& r) { return read_answer<UsageHistory>(r, read_usage_history); }

// A failed request returns its own error here, before any body is read.
ApiResult<std::vector<Device>> fetch_device_list(const AccountClient& client) {
  return read_device_list_response(VX_TRY(account_request(client, "GET", "/me/devices")));
}

}  // namespace api

// Every device gets the same eight keys in the same order, with null for texts the service did not
// give.
OrderedJson write_devices(const std::vector<Device>& devices) {
  OrderedJson out = OrderedJson::array();
  for (const auto& d : devices) {
    OrderedJson o = OrderedJson::object();
    o["id"] = d.id;
    o["name"] = d.name;
    o["platform"] = opt_text_json(d.platform);
    o["os_version"] = opt_text_json(d.os_version);
    o["app_version"] = opt_text_json(d.app_version);
    o["created_at"] = opt_text_json(d.created_at);
    o["last_seen_at"] = opt_text_json(d.last_seen_at);
    o["current"] = d.current;
    out.push_back(std::move(o));
  }
  return out;
}

// Mirrors read_usage_history key for key, so a field added to one needs adding to the other to
// reach the caller.
OrderedJson write_usage_history(const UsageHistory& h) {
  OrderedJson o = OrderedJson::object();
  o["week_start"] = h.week_start;
  o["week_reset_at"] = h.week_reset_at;
  o["words"] = h.words;
  o["meetings"] = h.meetings;
  o["history_weeks"] = OrderedJson::array();
  for (const auto& w : h.history_weeks) {
    OrderedJson e = OrderedJson::object();
    e["week_start"] = w.week_start;
    e["words"] = w.words;
    e["meetings"] = w.meetings;
    o["history_weeks"].push_back(std::move(e));
  }
  return o;
}

}  // namespace vorbellix::account

namespace vorbellix::account::commands {

namespace {

using core::json::Json;
using core::json::OrderedJson;
using E = AccountCommandError;

// Gives the record commands one way to turn an error code into the rejection text.
Answer reject(AccountCommandError e) { return std::unexpected(error_text(e)); }

// The answer read by `read` when the request succeeded, else the request's error.
template <class Read>
auto read_with(const api::ApiResult<net::Response>& answer, Read read) -> decltype(read(*answer)) {
  return read(VX_TRY(answer));
}

// Both callers have released the state lock by the time they get here. The sync hook is optional
// and skipped when unset.
void announce_account(Runtime& rt, platform::Shell& app) {
  notify_account_changed(rt, app);
  if (const auto& h = rt.hooks.spawn_account_sync) h(app);
}

// Applies one field of a user answer to the held user, only while the same user is held.
template <class Apply>
void patch_held_user(Runtime& rt, const ApiUser& answer, Apply apply) {
  // The request ran without this lock, so the user may have signed out or changed meanwhile.
  // Comparing ids keeps one account's answer from being written into another's record.
  std::unique_lock<std::shared_mutex> l(rt.state.m);
  auto& held = rt.state.value.user;
  if (held && held->id == answer.id) apply(*held, answer);
}

template <class Apply>
Answer update_me(Runtime& rt, platform::Shell& app, const OrderedJson& body, Apply apply) {
  // The state changes only after the service has accepted the update; a refused request leaves the
  // held user as it was.
  auto answer = read_with(api::account_request(api::client_from_state(rt), "PATCH", "/me", body), api::read_user_response);
  if (!answer) return reject(classify_api_error(AccountOp::UpdateMe, std::move(answer.error())));
  // Just the field chosen by apply is taken from the answer, so other fields of the held user are
  // not overwritten.
  patch_held_user(rt, *answer, apply);
  announce_account(rt, app);
  return view_response(account_view(rt));
}

std::expected<std::string, std::string> profile_id_argument(std::string_view command, const Json& args) {
  return core::args::required_string(command, args, "id");
}

}  // namespace

std::expected<std::string, AccountCommandError> signed_in_email(Runtime& rt) {
  // The e-mail is returned as a copy, so callers can use it after the lock is gone. Disabled is
  // tested first and therefore wins over signed out.
  std::shared_lock<std::shared_mutex> l(rt.state.m);
  const auto& s = rt.state.value;
  if (!s.enabled) return std::unexpected(E::Disabled);
  if (!s.user || s.status != AccountState::Status::SignedIn) return std::unexpected(E::SignedOut);
  return s.user->email;
}

// Without a held user nothing is changed or announced. The first lock is released before the
// second is taken, so the id is compared again before the date is written; an unset date clears
// the held one.
void apply_deletion(Runtime& rt, platform::Shell& app, const Deletion& deletion) {
  std::optional<std::string> held_id;
  {
    std::shared_lock<std::shared_mutex> l(rt.state.m);
    if (const auto& u = rt.state.value.user) held_id = u->id;
  }
  if (!held_id) return;
  {
    std::unique_lock<std::shared_mutex> l(rt.state.m);
    auto& held = rt.state.value.user;
    if (held && held->id == *held_id) held->delete_at = deletion.delete_at;
  }
  announce_account(rt, app);
}

Answer view_response(const OrderedJson& view) { return view; }

Answer account_update_profile(Runtime& rt, platform::Shell& app, const Json& args) {
  // Arguments are read before the sign-in check, so a missing name is reported even when nobody is
  // signed in.
  auto name = VX_TRY(core::args::required_string("account_update_profile", args, "name"));
  if (auto guard = signed_in_email(rt); !guard) return reject(guard.error());
  const std::string trimmed(text::trim(name));
  const std::size_t chars = text::char_count(trimmed);
  // The limit applies after trimming: a name of blanks alone counts 0 and is refused, 100 is
  // accepted and 101 is not. The trimmed text is also what gets sent.
  if (chars == 0 || chars > 100) return reject(E::InvalidName);
  OrderedJson body = OrderedJson::object();
  body["name"] = trimmed;
  return update_me(rt, app, body, [](ApiUser& held, const ApiUser& answer) { held.name = answer.name; });
}

Answer account_set_email_news(Runtime& rt, platform::Shell& app, const Json& args) {
  const bool on = VX_TRY(core::args::required_bool("account_set_email_news", args, "on"));
  if (auto guard = signed_in_email(rt); !guard) return reject(guard.error());
  OrderedJson body = OrderedJson::object();
  body["email_news"] = on;
  // The value kept is the one the service answered with, not the one that was asked for.
  return update_me(rt, app, body, [](ApiUser& held, const ApiUser& answer) { held.email_news = answer.email_news; });
}

Answer account_delete(Runtime& rt, platform::Shell& app, const Json& args) {
  auto confirm = VX_TRY(core::args::required_string("account_delete", args, "confirm_email"));
  auto email = signed_in_email(rt);
  if (!email) return reject(email.error());
  const std::string trimmed(text::trim(confirm));
  // The typed address must match the held one after trimming, with letter case ignored. On a
  // mismatch no request is sent.
  if (trimmed.size() != email->size() || !core::ascii::equal_ignoring_case(trimmed, *email)) return reject(E::EmailMismatch);
  OrderedJson body = OrderedJson::object();
  body["confirm_email"] = trimmed;
  auto answer = read_with(api::account_request(api::client_from_state(rt), "DELETE", "/me", body), api::read_deletion_response);
  if (!answer) return reject(classify_api_error(AccountOp::DeleteMe, std::move(answer.error())));
  // The date from the answer is put into the held user first, then the account is refreshed, and
  // the view is built last so that it includes the new date.
  apply_deletion(rt, app, *answer);
  refresh_account(rt, app);
  return view_response(account_view(rt));
}

Answer account_undelete(Runtime& rt, platform::Shell& app) {
  if (auto guard = signed_in_email(rt); !guard) return reject(guard.error());
  // The answer has the same form as for a deletion, so one without a date removes the pending date
  // through apply_deletion.
  auto answer = read_with(api::account_request(api::client_from_state(rt), "POST", "/me/undelete"), api::read_deletion_response);
  if (!answer) return reject(classify_api_error(AccountOp::UndeleteMe, std::move(answer.error())));
  apply_deletion(rt, app, *answer);
  return view_response(account_view(rt));
}

Answer account_export(Runtime& rt, platform::Shell& /*app*/) {
  if (auto guard = signed_in_email(rt); !guard) return reject(guard.error());
  // The body has to read as JSON for the command to succeed, but its content is dropped and the
  // caller gets null.
  auto answer = read_with(api::account_request(api::client_from_state(rt), "POST", "/me/export"), api::read_json_value_response);
  if (!answer) return reject(classify_api_error(AccountOp::Other, std::move(answer.error())));
  return OrderedJson(nullptr);
}

// Has no sign-in guard: without a held user the requests are skipped and the caller still gets a
// view. The lock covers just the look at the user, not the calls that follow.
Answer account_refresh(Runtime& rt, platform::Shell& app) {
  bool held = false;
  {
    std::shared_lock<std::shared_mutex> l(rt.state.m);
    held = rt.state.value.user.has_value();
  }
  if (held) {
    refresh_account(rt, app);
    api::fetch_me(rt, app);
    usage::send_usage(rt, app);
  }
  return view_response(avatar::apply_custom_avatar(rt, app));
}

Answer account_devices(Runtime& rt, platform::Shell& /*app*/) {
  auto devices = VX_TRY_AS(api::fetch_device_list(api::client_from_state(rt)), api::fmt_api_error);
  std::optional<std::string> mine;
  {
    std::shared_lock<std::shared_mutex> l(rt.state.m);
    mine = rt.state.value.device_id;
  }
  // Marks this device by its id. Flags set by the service are kept, and without a known device id
  // the list goes out unchanged.
  if (mine)
    for (auto& d : devices)
      if (d.id == *mine) d.current = true;
  return write_devices(devices);
}

Answer account_revoke_device(Runtime& rt, platform::Shell& /*app*/, const Json& args) {
  auto id = VX_TRY(core::args::required_string("account_revoke_device", args, "id"));
  // The id becomes part of the request path, so only ASCII letters, digits and hyphens are let
  // through. An id such as "a/b" would address another path and is refused before any request; an
  // empty id would leave the path without a device.
  const bool well_formed = !id.empty() && std::ranges::all_of(id, [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!well_formed) return std::unexpected(api::fmt_api_error(api::ApiError::unexpected(fmt::format("not a device id: {}", id))));
  // Only success or failure matters here; the value that was read is dropped.
  VX_TRY_AS(read_with(api::account_request(api::client_from_state(rt), "DELETE", fmt::format("/me/devices/{}", id)),
                      api::read_json_value_response),
            api::fmt_api_error);
  return OrderedJson(nullptr);
}

Answer account_usage_week(Runtime& rt, platform::Shell& /*app*/) {
  // Makes no sign-in check of its own, so any failure comes from the request or from reading its
  // body.
  auto history = read_with(api::account_request(api::client_from_state(rt), "GET", "/usage/week"), api::read_usage_history_response);
  if (!history) return reject(classify_api_error(AccountOp::Other, std::move(history.error())));
  return write_usage_history(*history);
}

Answer account_pick_avatar(Runtime& rt, platform::Shell& app, platform::FileDialogs* dialogs) {
  auto picked = avatar::pick_avatar(rt, app, dialogs);
  // The picker reports an error code, which is turned into the same rejection text as for the
  // other record commands.
  if (!picked) return reject(picked.error());
  return *std::move(picked);
}

Answer profiles_switch(Runtime& rt, platform::Shell& app, const Json& args) {
  auto id = VX_TRY(profile_id_argument("profiles_switch", args));
  // Success gives null, also when the named profile is already the running one.
  VX_TRY_AS(profiles::switch_profile(rt, app, id), profile_error_text);
  return OrderedJson(nullptr);
}

Answer profiles_remove(Runtime& rt, platform::Shell& app, const Json& args) {
  auto id = VX_TRY(profile_id_argument("profiles_remove", args));
  const auto removed = VX_TRY_AS(profiles::remove_profile(rt, app, id), profile_error_text);
  // An empty result means the running profile was removed and a relaunch was asked for, so there
  // is no view to show.
  if (!removed) return OrderedJson(nullptr);
  // The view arrives as text and is parsed back into JSON. The last argument turns exceptions off,
  // so unreadable text would give a discarded value instead of a throw.
  return OrderedJson::parse(profiles::write_profiles_view(*removed), nullptr, false);
}

}  // namespace vorbellix::account::commands
