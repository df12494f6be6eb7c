// The sync commands' bodies, their one error type, and the account's tasks for sync.
#include "core/try.hpp"
#include "sync/engine/commands.hpp"

#include <array>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace vorbellix::sync::commands {

namespace {

using engine::Engine;
using E = SyncCommandError;

struct ErrorText {
  std::string_view code;
  std::string_view message;
};
// Indexed by the enum's numeric value, so the rows must keep the order of SyncCommandError in
// commands.hpp: NotOn has the value 4 and finds "not_on" in the fifth row. A new enumerator needs
// its row at the same place, because the lookups below do no range check.
constexpr std::array<ErrorText, 14> kErrors = {{
    {"signed_out", "Sign in to Vorbellix first."},
    {"weak_passphrase", "Use a passphrase of at least 8 characters."},
    {"no_recovery_code", "Show the recovery code before turning sync on."},
    {"join_required", "Sync is already on for this account \u2014 join it with your passphrase."},
    {"not_on", "Sync is not on for this account yet \u2014 turn it on first."},
    {"wrong_secret", "That passphrase or recovery code does not open this account's sync."},
    {"invalid_recovery_code", "That is not a recovery code \u2014 check the 28 characters."},
    {"already_on", "Sync is already on on this computer."},
    {"offline", "Vorbellix could not reach the sync server \u2014 check the connection and try again."},
    {"server", "The sync server could not do this right now \u2014 try again later."},
    {"rate_limited", "Too many tries \u2014 wait a minute and try again."},
    {"revoked", "This computer was signed out of the account."},
    {"keychain", "The keyring did not hand over the sync key \u2014 unlock it and try again."},
    {"local", "Sync's data on this computer could not be read or written."},
}};

}  // namespace

std::string_view error_code(SyncCommandError e) { return kErrors[static_cast<std::size_t>(e)].code; }
std::string_view error_message(SyncCommandError e) { return kErrors[static_cast<std::size_t>(e)].message; }

// The ordered object keeps "code" ahead of "message" in the text.
std::string error_json(SyncCommandError e) {
  core::json::OrderedJson o = core::json::OrderedJson::object();
  o["code"] = std::string(error_code(e));
  o["message"] = std::string(error_message(e));
  return core::json::compact(o);
}

SyncCommandError from_transport(const transport::SyncTransportError& err) {
  using K = transport::SyncTransportError::Kind;
  // Several service failures share one answer: KeyVersion and AlreadyOn both lead the user to join
  // with the passphrase. Kinds without a case, such as CursorExpired, are answered as Server.
  switch (err.kind) {
    case K::SyncOff: return E::NotOn;
    case K::SignedOut: return E::Revoked;
    case K::KeyVersion:
    case K::AlreadyOn: return E::JoinRequired;
    case K::RateLimited: return E::RateLimited;
    case K::Keychain: return E::Keychain;
    case K::Request: return E::Offline;
    default: return E::Server;
  }
}

EnginePtr engine_of(platform::Shell& app) {
  const auto slot = app.state().try_get<engine::EngineSlot>();
  // The slot holds the SyncEngine base, so the cast recovers the concrete engine. The result is
  // null when no slot is registered, when it is still empty, or when it holds another kind of
  // engine.
  return slot ? std::dynamic_pointer_cast<Engine>(slot->engine()) : nullptr;
}

SyncStatus sync_status(const EnginePtr& e) { return e ? engine::status_snapshot(*e) : SyncStatus{}; }

SyncStatus sync_now(const EnginePtr& e) {
  if (!e) return SyncStatus{};
  if (!engine::sync_store(*e)) {
    const auto s = engine::status_snapshot(*e);
    // Sync that is enabled but has no open store gets a new start here, except while enabling or
    // joining is under way. If no store opens, run_sync below returns at once and the answer shows
    // the status that the start left.
    if (engine::settings_now(*e).sync.enabled && s.state != SyncPhase::Enabling && s.state != SyncPhase::Joining)
      engine::start_sync(*e);
  }
  bool join = false;
  if (const auto store = engine::sync_store(*e)) {
    auto state = engine::bootstrap_state(*store);
    // A marker that cannot be read counts as no join, and the cycle then takes the ordinary road.
    join = state && *state == "join";
  }
  // The status check belongs to the ordinary road alone, hence its opposite value to bootstrap.
  // run_sync takes the run lock itself, so this function must not hold it.
  engine::run_sync(*e, engine::RunRequest{.bootstrap = join, .check_status = !join, .pull = true, .force = true, .phase = std::nullopt});
  return engine::status_snapshot(*e);
}

Answer<SyncStatus> sync_disable(const EnginePtr& e, bool erase) {
  if (!e) return std::unexpected(E::Local);
  // Waits for a running cycle to end and keeps new ones out until the store is closed and the
  // status is set.
  std::lock_guard<std::timed_mutex> run(e->run_lock);
  if (erase) {
    // The service's copy goes first: if the request fails, the function returns with the store,
    // key and settings on this computer unchanged.
    auto r = transport::request<core::json::Json>(e->transport, "DELETE", "/sync", std::nullopt, std::nullopt,
                                                   [](const core::json::Json& v) -> core::json::De<core::json::Json> { return v; });
    // SyncOff means the account has no sync left to erase, so the local steps go on.
    if (!r && r.error().kind != transport::SyncTransportError::Kind::SyncOff)
      return std::unexpected(from_transport(r.error()));
  }
  engine::close_sync_store(*e);
  // A key that cannot be deleted is only logged; sync is still turned off.
  if (auto r = e->host.delete_key(); !r) core::log::warn(engine::kLogTarget, "sync: {}", r.error());
  engine::set_sync_enabled(*e, false);
  // The database file is removed after its store was closed, and only on erase; a plain disable
  // leaves it in place.
  if (erase) remove_sync_db(e->host.db_path());
  engine::update_status(*e, [](SyncStatus& s) {
    s.bytes_used.reset();
    s.bytes_limit.reset();
    s.record_count.reset();
    s.last_sync_at.reset();
    s.error_code.reset();
    s.pending = 0;
    s.state = SyncPhase::Off;
  });
  return engine::status_snapshot(*e);
}

Answer<bool> sync_account_has_sync(const EnginePtr& e) {
  if (!e) return std::unexpected(E::SignedOut);
  if (!engine::account_context(*e).user_id) return std::unexpected(E::SignedOut);
  const auto status = VX_TRY_AS(transport::get_status(e->transport), from_transport);
  return status.enabled;
}

void align_with_account(Engine& e) {
  const auto s = engine::status_snapshot(e);
  // These three failures depend on the account or its key, so a signed-in account is a reason to
  // try a new start. Other pauses and errors are left alone.
  const bool waits = s.state == SyncPhase::Paused &&
                     (s.error_code == SyncFailure::Revoked || s.error_code == SyncFailure::SignedOut ||
                      s.error_code == SyncFailure::KeyMissing);
  if (waits && engine::account_context(e).user_id) return engine::start_sync(e);
  // The empty change still has an effect: update_status brings `enabled` up to date and publishes
  // the status if that altered it.
  engine::update_status(e, [](SyncStatus&) {});
}

void stop_after_sign_out(Engine& e) {
  std::lock_guard<std::timed_mutex> run(e.run_lock);
  // Without an open store there is nothing to stop, and an earlier status such as Off must not
  // turn into Paused.
  if (!engine::sync_store(e)) return;
  engine::close_sync_store(e);
  // Paused with Revoked is one of the states align_with_account starts again from after the next
  // sign-in.
  engine::refresh_status(e, SyncPhase::Paused, SyncFailure::Revoked);
}

void sign_out_sync(Engine& e) {
  std::lock_guard<std::timed_mutex> run(e.run_lock);
  engine::close_sync_store(e);
  if (auto r = e.host.delete_key(); !r) core::log::warn(engine::kLogTarget, "sync: {}", r.error());
  // The sync setting itself is not changed by a sign-out. If it is on, the status waits as Paused
  // with SignedOut, which align_with_account picks up; if it is off, the status is plain Off.
  if (engine::settings_now(e).sync.enabled) engine::refresh_status(e, SyncPhase::Paused, SyncFailure::SignedOut);
  else engine::refresh_status(e, SyncPhase::Off, std::nullopt);
}

void spawn_account_sync(platform::Shell& app) {
  // The task captures the shared pointer by value, so the engine lives until the task has ended.
  if (auto e = engine_of(app)) core::Runtime::global().spawn([e] { align_with_account(*e); });
}

}  // namespace vorbellix::sync::commands
