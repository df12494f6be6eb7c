/*
 * Signs a user in by device code and puts the approved account into a profile. start asks the
 * service for a code, stores the pending record, opens the browser and hands over to a poll task,
 * which ends in finish_sign_in or adopt_sign_in. Each new attempt or cancel raises
 * sign_in_generation, and a poll task whose number no longer matches stops without reporting. The
 * account state is changed under rt.state.m and the profile index under rt.profiles_lock. An
 * approved account gets its profile before its tokens are saved, since the profile decides where
 * they go.
 */
#include "account/device_flow.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "account/profile_keychain.hpp"
#include "account/session.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/percent.hpp"
#include "core/sha256.hpp"
#include "core/try.hpp"
#include "platform/shell_build.hpp"

namespace vorbellix::account::device_flow {

namespace {

namespace fs = std::filesystem;
namespace keychain = profile_keychain;
using core::json::Json;
using core::json::OrderedJson;
using Status = AccountState::Status;

// Mixed into every installation's fingerprint; 22 characters.
constexpr std::string_view kFingerprintSalt = "vorbellix.fingerprint1";
// A device code lives minutes and the service asks for polls seconds apart; the figures an answer
// gives are held to these bounds, so that adding them to the clock or turning them into a wait
// cannot overflow.
constexpr std::int64_t kLongestCodeLife = 365LL * 86400;
constexpr std::uint64_t kLongestPollInterval = 3600;

// The lower bound matters as much as the upper: an interval of 0 would let the poll loop run
// without a pause. 0 becomes 1, 5 stays 5 and 7200 becomes 3600.
std::uint64_t poll_interval(std::uint64_t asked) { return std::clamp<std::uint64_t>(asked, 1, kLongestPollInterval); }
// Any change to the salt changes every fingerprint; this catches only a change of length.
static_assert(kFingerprintSalt.size() == 22);

// Gives an empty string both for an unreadable file and for a blank one, so callers need only test
// for emptiness.
std::string trimmed_file(const std::string& path, std::size_t max = 4096) {
  auto text = core::fs::read_file(path, max);
  if (!text) return {};
  std::string_view s = *text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The first VERSION_ID line decides. VERSION_ID="24.04" gives 24.04, and a file without such a
// line gives an empty string.
std::string os_release_version(const std::string& path) {
  auto text = core::fs::read_file(path, 64 * 1024);
  if (!text) return {};
  std::string_view rest = *text;
  while (!rest.empty()) {
    // On a last line without a newline, npos makes substr take all that is left, and the empty
    // rest then ends the loop.
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.starts_with("VERSION_ID=")) continue;
    // 11 is the length of "VERSION_ID=".
    std::string_view v = line.substr(11);
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.remove_suffix(1);
    // The size test keeps a lone quote character from being taken for both ends of a pair.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return {};
}

std::int64_t now_secs(const Runtime& rt) { return rt.clock->now_secs(); }

// True as long as no later attempt or cancel has raised the counter since the caller was given its
// number.
bool generation_is(const Runtime& rt, std::uint64_t g) { return rt.sign_in_generation.load() == g; }

void spawn_account_sync(Runtime& rt, platform::Shell& app) {
  if (const auto& h = rt.hooks.spawn_account_sync) h(app);
}

// A missing key and a value of the wrong type give different messages; an empty string is
// accepted.
std::expected<std::string, std::string> required_text(const Json& v, std::string_view key) {
  auto it = v.find(key);
  if (it == v.end()) return std::unexpected(core::json::missing_field(key).text);
  if (!it->is_string()) return std::unexpected(core::json::invalid_type(*it, "a string").text);
  return it->get<std::string>();
}

}  // namespace

// The machine id leaves only as the SHA-256 of the id, a colon and the salt, so the same id gives
// the same fingerprint each time.
std::string fingerprint(std::string_view machine_id) {
  return core::sha256_hex(std::string(machine_id) + ":" + std::string(kFingerprintSalt));
}

DeviceFacts device_facts(Runtime& rt, platform::Shell& app) {
  const DeviceFiles& files = rt.device_files;
  DeviceFacts f;
  // The name comes from the hostname file, then from the system call, then from a fixed text, so
  // it is never empty.
  f.device_name = trimmed_file(files.hostname);
  if (f.device_name.empty()) {
    // The zeroed buffer and the size less one keep a final zero byte, as gethostname need not
    // terminate a name it cuts short.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) f.device_name = host;
  }
  if (f.device_name.empty()) f.device_name = "Linux computer";
  f.os_version = os_release_version(files.os_release);
  f.app_version = app.config().version;
  f.fingerprint = fingerprint(trimmed_file(files.machine_id));
  return f;
}

OrderedJson device_body(const DeviceFacts& facts) {
  OrderedJson o = OrderedJson::object();
  o["device_name"] = facts.device_name;
  o["platform"] = "linux";
  o["os_version"] = facts.os_version;
  o["app_version"] = facts.app_version;
  o["fingerprint"] = facts.fingerprint;
  return o;
}

// Checks presence, type and range only, and stops at the first bad field. A zero or negative
// expires_in passes; start applies the bounds on lifetime and interval.
std::expected<DeviceCode, std::string> read_device_code(const Json& v) {
  if (!v.is_object()) return std::unexpected(core::json::invalid_type(v, "struct DeviceCode").text);
  DeviceCode d;
  // Each key is paired with a pointer to its member, so one loop fills the three text fields.
  for (auto [key, field] : {std::pair{"device_code", &DeviceCode::device_code}, std::pair{"user_code", &DeviceCode::user_code},
                            std::pair{"verification_url", &DeviceCode::verification_url}}) {
    auto t = VX_TRY(required_text(v, key));
    d.*field = t;
  }
  auto e = v.find("expires_in");
  if (e == v.end()) return std::unexpected(core::json::missing_field("expires_in").text);
  // The JSON library keeps non-negative numbers as unsigned, so one above INT64_MAX must be
  // refused here or the conversion below would turn it negative.
  if (!e->is_number_integer() || (e->is_number_unsigned() && e->get<std::uint64_t>() > INT64_MAX))
    return std::unexpected(core::json::invalid_type(*e, "i64").text);
  d.expires_in = e->get<std::int64_t>();
  auto i = v.find("interval");
  if (i == v.end()) return std::unexpected(core::json::missing_field("interval").text);
  // A signed number is accepted too, provided that it is not negative.
  if (!i->is_number_unsigned() && !(i->is_number_integer() && i->get<std::int64_t>() >= 0))
    return std::unexpected(core::json::invalid_type(*i, "u64").text);
  d.interval = i->get<std::uint64_t>();
  return d;
}

// The path /device?x=1#top becomes /device?x=1&switch=1#top. Text without a scheme, or with blanks
// in it, is returned unchanged, and open_browser decides later whether it can be opened.
std::string with_switch(const std::string& url) {
  const auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0 || url.find_first_of(" \t\r\n") != std::string::npos) return url;
  // The fragment is set aside and put back at the end, because anything added after # would not be
  // part of the query.
  const auto hash = url.find('#');
  std::string head = url.substr(0, hash);
  const std::string tail = hash == std::string::npos ? "" : url.substr(hash);
  // An address of just a host needs a slash before its query. The search starts at sep + 3 to skip
  // the two slashes of "://".
  if (head.find('/', sep + 3) == std::string::npos && head.find('?', sep + 3) == std::string::npos) head += "/";
  const auto q = head.find('?');
  if (q == std::string::npos) head += "?switch=1";
  else if (q + 1 == head.size()) head += "switch=1";
  else head += "&switch=1";
  return head + tail;
}

// Borrows the check that the settings use for the account service address, so both follow one
// rule.
bool openable(std::string_view url) {
  settings::Account probe;
  probe.api_base_url = std::string(url);
  return settings::account_service_base(probe).has_value();
}

OrderedJson signing_in_json(const SigningIn& s) {
  return OrderedJson{{"user_code", s.user_code}, {"verification_url", s.verification_url}, {"expires_at", s.expires_at}};
}

// The account state and the generation stay untouched until the service has given a usable code,
// so a failed start does not disturb an attempt already running.
api::ApiResult<SigningIn> start(Runtime& rt, platform::Shell& app, bool adding) {
  const api::AccountClient client = api::client_from_state(rt);
  const DeviceFacts facts = device_facts(rt, app);
  auto answer = VX_TRY(api::send(client, net::Request::json("POST", client.url("/device/start"), device_body(facts))));
  auto code = VX_TRY(api::read_answer<DeviceCode>(answer, read_device_code));
  Pending p;
  p.device_code = code.device_code;
  p.user_code = code.user_code;
  p.verification_url = adding ? with_switch(code.verification_url) : code.verification_url;
  // Turns the lifetime into a moment on the local clock: 900 seconds at clock 1000 gives 1900.
  // With 0 or less the code counts as expired at the first poll.
  p.expires_at = now_secs(rt) + std::clamp(code.expires_in, -kLongestCodeLife, kLongestCodeLife);
  p.interval = poll_interval(code.interval);
  p.adding = adding;
  (void)write_pending(rt, p);
  // A record that could not be written does not stop the sign-in, because the poll task works from
  // its own copy of p.
  open_browser(rt, p.verification_url);
  begin_polling(rt, app, p);
  return SigningIn{p.user_code, p.verification_url, p.expires_at};
}

fs::path pending_path() { return core::paths::profile_data_dir() / kPendingFile; }

std::string write_pending_text(const Pending& p) {
  OrderedJson o = OrderedJson::object();
  // read_pending looks these keys up by name, so a key renamed on one side only makes it refuse
  // the record; only "adding" may be absent there.
  o["user_code"] = p.user_code;
  o["verification_url"] = p.verification_url;
  o["expires_at"] = p.expires_at;
  o["interval"] = p.interval;
  o["adding"] = p.adding;
  return o.dump();
}

// The device code goes to the secret store first, and without it no file is written. False also
// covers a file that could not be created or was only partly written.
bool write_pending(const Runtime& rt, const Pending& p) {
  if (auto k = keychain::set_scoped(rt, std::string(kDeviceCodeItem), p.device_code); !k) return false;
  const fs::path path = pending_path();
  std::error_code ec;
  // The old record must go first, since O_EXCL refuses an existing name. An error here is ignored
  // because open then fails and reports it.
  fs::remove(path, ec);
  // Created afresh and exclusively, readable by its owner only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const std::string text = write_pending_text(p);
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text or be interrupted by a signal, so the loop goes on from
    // done until all is out or a real error comes.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == text.size();
}

// One missing or badly typed field discards the whole record. The number checks match those of
// read_device_code.
std::optional<Pending> read_pending(Runtime& rt) {
  auto text = core::fs::read_file(pending_path(), 64 * 1024);
  if (!text) return std::nullopt;
  auto doc = core::json::parse_unique_keys(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json& j = *doc;
  Pending p;
  auto user_code = required_text(j, "user_code");
  auto url = required_text(j, "verification_url");
  if (!user_code || !url) return std::nullopt;
  p.user_code = *user_code;
  p.verification_url = *url;
  auto e = j.find("expires_at");
  auto i = j.find("interval");
  if (e == j.end() || !e->is_number_integer() || (e->is_number_unsigned() && e->get<std::uint64_t>() > INT64_MAX)) return std::nullopt;
  if (i == j.end() || !i->is_number_integer() || (!i->is_number_unsigned() && i->get<std::int64_t>() < 0)) return std::nullopt;
  p.expires_at = e->get<std::int64_t>();
  // Bounded again, because the number in the file need not be one that start wrote.
  p.interval = poll_interval(i->get<std::uint64_t>());
  // A record without this key is still accepted, but a value that is not a boolean discards it.
  if (auto a = j.find("adding"); a != j.end()) {
    if (!a->is_boolean()) return std::nullopt;
    p.adding = a->get<bool>();
  }
  // Tested before the secret store is asked, so an expired record costs no look-up. The exact
  // second of expiry counts as expired, as it does in poll.
  if (now_secs(rt) >= p.expires_at) return std::nullopt;
  auto code = keychain::get_scoped(rt, std::string(kDeviceCodeItem));
  if (!code) return std::nullopt;
  p.device_code = *code;
  return p;
}

// Both halves of the record are removed; the secret is deleted even if removing the file failed.
void remove_pending_file(const Runtime& rt) {
  std::error_code ec;
  fs::remove(pending_path(), ec);
  // Like the file above: a pending code that is already gone is no failure.
  (void)keychain::delete_scoped(rt, std::string(kDeviceCodeItem));
}

// Failures are only logged, never returned, so the attempt goes on polling and the user can still
// reach the page by other means.
void open_browser(Runtime& rt, const std::string& url) {
  if (!openable(url)) {
    core::log::warn(kTarget, "account: could not open the browser: the sign-in page is not an https address");
    return;
  }
  auto opener = rt.opener;
  if (!opener) return;
  if (auto r = opener->open(url); !r) core::log::warn(kTarget, "account: could not open the browser: {}", r.error().message());
}

// Takes no lock itself: for the shared state the caller must hold rt.state.m exclusively. The user
// is cleared so that the state never shows a signed-in user beside an open attempt.
void set_signing_in(AccountState& s, const Pending& p) {
  s.status = Status::SigningIn;
  s.user.reset();
  s.signing_in = SigningIn{p.user_code, p.verification_url, p.expires_at};
}

void begin_polling(Runtime& rt, platform::Shell& app, const Pending& pending) {
  // Raising the counter retires a poll task of an earlier attempt, which sees the mismatch at its
  // next check.
  const std::uint64_t generation = ++rt.sign_in_generation;
  // When an account is being added, the running one stays signed in, so its state is not changed
  // and nobody is notified.
  if (!pending.adding) {
    {
      // The inner block releases the lock before the notification and the sync hook run.
      std::unique_lock<std::shared_mutex> l(rt.state.m);
      set_signing_in(rt.state.value, pending);
    }
    notify_account_changed(rt, app);
    spawn_account_sync(rt, app);
  }
  // The task outlives this call, so pending is copied into it, while rt and the shell are only
  // referred to and must live until the task ends.
  platform::Shell* shell = &app;
  rt.tasks.spawn("account-sign-in",
                 [&rt, shell, pending, generation](std::stop_token) { poll(rt, *shell, pending, generation); });
}

// Plain outcomes are a JSON string such as "denied"; DeviceAccounts is an object, for a limit of 2
// {"device_accounts":{"limit":2}}. The doubled braces are fmt's escape for single ones.
std::string SignInOutcome::payload() const {
  if (kind == Kind::DeviceAccounts) return fmt::format("{{\"device_accounts\":{{\"limit\":{}}}}}", limit);
  return fmt::format("\"{}\"", kind == Kind::Approved ? "approved" : name());
}

std::string_view SignInOutcome::name() const {
  switch (kind) {
    case Kind::Approved: return "approved";
    case Kind::Denied: return "denied";
    case Kind::Expired: return "expired";
    case Kind::Cancelled: return "cancelled";
    case Kind::Failed: return "failed";
    case Kind::Limit: return "limit";
    case Kind::DeviceAccounts: return "device_accounts";
  }
  // Reached only by a value outside the enum. The switch has no default case, so compilers can
  // warn when a new kind is not handled.
  return "failed";
}

// Errors of the request itself pass straight through; only a received answer is parsed. Tokens and
// user are required for "approved" alone.
api::ApiResult<Poll> read_poll_answer(const api::ApiResult<net::Response>& outcome) {
  return api::read_answer<Poll>(VX_TRY(outcome), [](const Json& v) -> std::expected<Poll, std::string> {
    if (!v.is_object()) return std::unexpected(core::json::invalid_type(v, "internally tagged enum Poll").text);
    auto s = v.find("status");
    if (s == v.end()) return std::unexpected(core::json::missing_field("status").text);
    if (!s->is_string()) return std::unexpected(core::json::invalid_type(*s, "a string").text);
    const std::string status = s->get<std::string>();
    Poll p;
    if (status == "pending") return p;
    if (status == "denied") {
      p.status = Poll::Status::Denied;
      return p;
    }
    // An unknown status becomes an error rather than being taken for pending.
    if (status != "approved") {
      static constexpr std::string_view kVariants[] = {"pending", "denied", "approved"};
      return std::unexpected(core::json::unknown_variant(status, kVariants).text);
    }
    // Approved is returned only once both tokens and the user have been read; adopt_sign_in
    // depends on that when it dereferences the user.
    p.status = Poll::Status::Approved;
    auto a = VX_TRY(required_text(v, "access_token"));
    auto r = VX_TRY(required_text(v, "refresh_token"));
    auto u = v.find("user");
    if (u == v.end()) return std::unexpected(core::json::missing_field("user").text);
    auto user = VX_TRY(account::profiles::read_api_user(*u));
    p.access_token = a;
    p.refresh_token = r;
    p.user = std::move(user);
    return p;
  });
}

// Repeats request and wait until an answer settles the attempt, the code expires or a newer
// generation takes over. Failures without a branch of their own, such as a lost connection, are
// logged and tried again.
void poll(Runtime& rt, platform::Shell& app, const Pending& pending, std::uint64_t generation) {
  const api::AccountClient client = api::client_from_state(rt);
  std::uint64_t interval = pending.interval;
  const std::stop_token stop = current_stop();
  while (true) {
    // Checked here and again after each deciding answer, because a cancel or a new attempt can
    // come while the request is under way, and a stale answer must not end or adopt anything.
    if (!generation_is(rt, generation)) return;
    // The local clock ends the attempt even if the service never answers.
    if (now_secs(rt) >= pending.expires_at) return finish_sign_in(rt, app, {SignInOutcome::Kind::Expired});
    const std::string url = client.url("/device/poll") + "?" + core::form_query({{"device_code", pending.device_code}});
    auto answer = read_poll_answer(api::send(client, net::Request::get(url).header("Accept", "application/json")));
    if (answer) {
      if (answer->status == Poll::Status::Denied) {
        if (generation_is(rt, generation)) finish_sign_in(rt, app, {SignInOutcome::Kind::Denied});
        return;
      }
      if (answer->status == Poll::Status::Approved) {
        if (generation_is(rt, generation)) adopt_sign_in(rt, app, *answer);
        return;
      }
    } else {
      const api::ApiError& e = answer.error();
      // 410 is handled as an expired code, with the same outcome as the local clock running out.
      if (e.is_status(410)) {
        if (generation_is(rt, generation)) finish_sign_in(rt, app, {SignInOutcome::Kind::Expired});
        return;
      }
      if (e.is_status(429)) {
        // Slows down for the rest of the attempt: a start of 5 seconds goes to 10, 20, 40 and then
        // stays at 60.
        interval = interval >= 30 ? 60 : interval * 2;
      } else if (e.is_status(409) && e.code == "device_accounts") {
        // Stands when the error details hold no usable limit. A given one must be a non-negative
        // integer below 2^32, so the cast cannot change it.
        std::uint32_t limit = 2;
        if (e.details && e.details->is_object()) {
          auto l = e.details->find("limit");
          if (l != e.details->end() && l->is_number_integer() && (l->is_number_unsigned() || l->get<std::int64_t>() >= 0) &&
              l->get<std::uint64_t>() < (1ull << 32))
            limit = static_cast<std::uint32_t>(l->get<std::uint64_t>());
        }
        if (generation_is(rt, generation)) finish_sign_in(rt, app, {SignInOutcome::Kind::DeviceAccounts, limit});
        return;
      } else {
        core::log::info(kTarget, "account: sign-in poll: {}", api::fmt_api_error(e));
      }
    }
    // When the wait gives false the task ends without an outcome event, and the pending record
    // stays in place.
    if (!wait_for(rt, stop, std::chrono::seconds(interval), &rt.sign_in_wake)) return;
  }
}

void emit_sign_in_ended(platform::Shell& app, const SignInOutcome& outcome) {
  if (auto doc = core::json::parse(outcome.payload())) app.emit(kSignInEndedEvent, *doc);
}

// Shared end of every attempt that does not sign in. The state is settled before anyone is
// notified, so listeners do not find it still signing in.
void finish_sign_in(Runtime& rt, platform::Shell& app, SignInOutcome outcome) {
  remove_pending_file(rt);
  {
    std::unique_lock<std::shared_mutex> l(rt.state.m);
    auto& s = rt.state.value;
    // An attempt to add an account never set SigningIn, so this test keeps the running account
    // signed in when that attempt fails or is cancelled.
    if (s.status == Status::SigningIn) {
      s.status = Status::SignedOut;
      s.signing_in.reset();
    }
  }
  notify_account_changed(rt, app);
  spawn_account_sync(rt, app);
  emit_sign_in_ended(app, outcome);
  core::log::info(kTarget, "account: sign-in {}", outcome.name());
}

void cancel_sign_in(Runtime& rt, platform::Shell& app) {
  // Raised first, so that an approval arriving during the clean-up is dropped by the poll task's
  // generation check.
  ++rt.sign_in_generation;
  finish_sign_in(rt, app, {SignInOutcome::Kind::Cancelled});
}

namespace {

// The profile an approved account goes to, and whether the program must restart to run as it.
struct Choice {
  std::string id;
  bool relaunch = false;
};

// Prefers a profile already tied to this user, then the running profile if it has no user yet, and
// otherwise makes a new one. On success the chosen profile is stored as the active one.
std::expected<Choice, profiles::ProfileError> choose_profile(Runtime& rt, const ApiUser& user) {
  using profiles::ProfileError;
  // Held from reading the index to writing it back, so that no other holder's change is lost in
  // between.
  std::lock_guard<std::mutex> l(rt.profiles_lock);
  const fs::path root = profiles::root_dir();
  auto index = profiles::parse_index_file(root);
  if (!index) return std::unexpected(profiles::io_error("no readable profiles.json"));
  const std::string running = rt.profile.id;
  const profiles::Profile* chosen = nullptr;
  // Profiles being removed are passed over, so signing in again to such an account does not revive
  // its old profile.
  for (const auto& e : index->profiles)
    if (!e.removing() && e.user_id == user.id) {
      chosen = &e;
      break;
    }
  if (!chosen)
    for (const auto& e : index->profiles)
      if (!e.removing() && e.id == running && !e.user_id) {
        chosen = &e;
        break;
      }
  if (chosen) {
    const std::string id = chosen->id;
    auto entry = VX_TRY(profiles::find_profile(index->profiles, id));
    profiles::apply_user(*entry, user);
    // Only another profile's settings are written to disk here; for the running one, adopt_sign_in
    // passes id and address to the set_account_keys hook.
    if (id != running) {
      const fs::path dir = profiles::profile_dir_by_id(root, index->profiles, id);
      VX_TRY_AS(profiles::write_account_settings(dir, user.id, user.email), profiles::io_error);
    }
    index->active = id;
    // Written last, so a failure above leaves the stored index as it was.
    VX_TRY(profiles::write_index(root, *index));
    return Choice{id, id != running};
  }
  // Profiles being removed do not count towards the limit.
  const auto live = std::ranges::count_if(index->profiles, [](const profiles::Profile& e) { return !e.removing(); });
  if (live >= static_cast<long>(profiles::kMaxProfiles)) return std::unexpected(ProfileError{ProfileError::Code::Limit, {}});

  const std::string id = core::ids::v4();
  const fs::path dir = root / "profiles" / id;
  if (auto d = core::fs::create_dirs(dir); !d) return std::unexpected(profiles::io_error(d.error().message()));
  const fs::path running_dir = profiles::profile_dir_by_id(root, index->profiles, running);
  // A new profile starts from the running profile's settings.
  Json seed = nullptr;
  if (auto r = profiles::read_json_file(running_dir / "settings.json", core::fs::kMaxReadBytes)) seed = std::move(*r);
  if (seed.is_object()) {
    auto n = seed.find("notetaker");
    // The calendar lists belong to the running profile, so the copy starts with empty ones.
    // Without a "notetaker" object nothing is added.
    if (n != seed.end() && n->is_object())
      for (const char* key : {"google_calendars", "outlook_calendars", "hidden_calendars"}) (*n)[key] = Json::array();
  }
  // Through a temporary file and a rename, like every other settings.json.
  VX_TRY_AS(profiles::write_json_pretty(dir / "settings.json", seed), profiles::io_error);
  VX_TRY_AS(profiles::write_account_settings(dir, user.id, user.email), profiles::io_error);
  profiles::Profile entry;
  entry.id = id;
  profiles::apply_user(entry, user);
  entry.added_at = profiles::now_rfc3339(*rt.clock);
  // The entry joins the index only after its folder and settings exist, so the index never names a
  // profile that was not set up.
  index->profiles.push_back(std::move(entry));
  index->active = id;
  VX_TRY(profiles::write_index(root, *index));
  return Choice{id, true};
}

}  // namespace

// Runs on the poll task once the service has approved. It either continues in the running profile
// or saves the session for another one and relaunches.
void adopt_sign_in(Runtime& rt, platform::Shell& app, const Poll& approved) {
  remove_pending_file(rt);
  const ApiUser& user = *approved.user;
  auto choice = choose_profile(rt, user);
  if (!choice) {
    core::log::warn(kTarget, "account: the approved account has no profile here: {}", choice.error().message());
    // With no profile to hold it, the new session is ended at the service using its own token, not
    // the running account's. The result is ignored, as the attempt has failed either way.
    api::AccountClient client = api::new_client(account_settings(rt).api_base_url);
    client.token = approved.access_token;
    (void)api::logout(client, false);
    const bool limit = choice.error().code == profiles::ProfileError::Code::Limit;
    return finish_sign_in(rt, app, {limit ? SignInOutcome::Kind::Limit : SignInOutcome::Kind::Failed});
  }
  profiles::emit_profiles_changed(app, profiles::list_profiles(rt));
  const tokens::Pair pair{approved.access_token, approved.refresh_token};
  if (choice->relaunch) {
    // Saved under the chosen profile's id before the relaunch, so that the session is there when
    // the program runs as that profile.
    tokens::save_session(rt, choice->id, pair);
    // Sent before the wait below, which has no time limit, so the front end hears of the approval
    // at once.
    emit_sign_in_ended(app, {SignInOutcome::Kind::Approved});
    core::log::info(kTarget, "account: signed in; relaunching as the account's profile");
    // A dictation still recording is left to finish rather than discarded.
    const auto& busy = rt.hooks.dictation_or_meeting_running;
    const std::stop_token stop = current_stop();
    bool logged = false;
    // release_armed_press is tried only when the hook reports nothing running, and the relaunch
    // needs both to agree. An unset hook counts as not busy.
    while ((busy && busy()) || !release_armed_press(rt, app)) {
      // Logged once, not on every one-second round.
      if (!logged) core::log::info(account::kTarget, "account: the relaunch waits for the dictation or the meeting");
      logged = true;
      // If the task is stopped there is no relaunch, but the index already names the chosen
      // profile as active.
      if (!wait_for(rt, stop, std::chrono::seconds(1))) return;
    }
    return relaunch_as_profile(rt, app);
  }
  // No id is passed here because the account stays in the running profile. Tokens come before the
  // state change, so they are stored by the time listeners are told of the sign-in.
  tokens::save_session(rt, std::nullopt, pair);
  if (const auto& h = rt.hooks.set_account_keys) h(user.id, user.email);
  {
    std::unique_lock<std::shared_mutex> l(rt.state.m);
    store_approved_sign_in(rt.state.value, user);
  }
  notify_account_changed(rt, app);
  spawn_account_sync(rt, app);
  emit_sign_in_ended(app, {SignInOutcome::Kind::Approved});
  core::log::info(kTarget, "account: signed in");
  // Started only after the tokens are saved and the state shows the user.
  events::spawn_event_stream(rt, app);
  spawn_sign_in_refresh(rt, app);
}

// Fetches the account's data in a task of its own, so the poll task can end without waiting for
// the answer. The shell must outlive that task.
void spawn_sign_in_refresh(Runtime& rt, platform::Shell& app) {
  platform::Shell* shell = &app;
  rt.tasks.spawn("account-sign-in-refresh", [&rt, shell](std::stop_token) { api::fetch_me(rt, *shell); });
}

}  // namespace vorbellix::account::device_flow
