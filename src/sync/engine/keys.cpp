// The key commands: the recovery code, turning sync on with a new account key, and joining an
// account that already syncs. Argon2id runs on the blocking workers; the passphrase and the
// recovery code never leave memory.
#include <algorithm>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/try.hpp"
#include "sync/engine/commands.hpp"
#include "sync/keychain.hpp"
#include "vorbellix_sync/crypto/recovery.hpp"
#include "vorbellix_sync/crypto/wrap.hpp"
#include "vorbellix_sync/ids.hpp"

namespace vorbellix::sync::commands {

namespace {

using engine::Engine;
using engine::kLogTarget;
using vorbellix_sync::Slot;
using vorbellix_sync::WrappedKey;
using E = SyncCommandError;
using Key = std::array<std::uint8_t, 32>;

// Counts code points, not bytes. In UTF-8 a continuation byte has the form 10xxxxxx, so masking it
// with 0xC0 leaves 0x80 and it is skipped: "é" is the bytes C3 A9 and counts as 1.
std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Draws a fresh 16-byte salt and 12-byte nonce on each call, so two copies of one master key do
// not share them. If either random fill fails, the error is returned and nothing is wrapped.
vorbellix_sync::Result<WrappedKey> new_key_backup(const Key& master, const std::string& secret, Slot slot,
                                                  const engine::KdfOverride& kdf) {
  vorbellix_sync::KdfParams params;
  params.salt.resize(16);
  std::array<std::uint8_t, 12> nonce{};
  VX_TRY(vorbellix_sync::fill_random(params.salt));
  VX_TRY(vorbellix_sync::fill_random(nonce));
  params.m_kib = kdf.m_kib;
  params.t = kdf.t;
  params.p = kdf.p;
  return vorbellix_sync::wrap_master_key(master, secret, slot, params, nonce);
}

// The passphrase copy, then the recovery copy, both for key version 1.
vorbellix_sync::Result<std::vector<WrappedKey>> wrap_key_blocking(const Key& master, const std::string& passphrase,
                                                                  const std::string& code,
                                                                  const engine::KdfOverride& kdf) {
  std::vector<WrappedKey> out;
  // The order is relied on: enable_sync takes the first element as the passphrase copy when it
  // compares with the server's set. The pairs hold pointers, so the secrets are not copied here.
  for (const auto& [secret, slot] : {std::pair{&passphrase, Slot::Passphrase}, std::pair{&code, Slot::Recovery}}) {
    auto copy = VX_TRY(new_key_backup(master, *secret, slot, kdf));
    copy.key_version = 1;
    out.push_back(std::move(copy));
  }
  return out;
}

// Runs fn on a blocking worker; none when the worker could not run it or it ended abnormally.
template <class F>
auto on_blocking_worker(F fn) -> std::optional<std::invoke_result_t<F>> {
  try {
    return core::Runtime::global().run_blocking(std::move(fn));
  } catch (...) {
    return std::nullopt;
  }
}

// Opens the store for the key, installs it and switches sync on in the settings.
Answer<StoreHandle> open_for(Engine& e, const Key& master, std::uint32_t version,
                                     const engine::AccountValues& account, bool reset) {
  // Enabling passes reset as true and joining passes false. The detail of a failure is only
  // logged, since callers get no more than Local.
  auto opened = open_sync_store_at(e.host.db_path(), e.clock, master, version, account.device_id, reset);
  if (!opened) {
    core::log::warn(kLogTarget, "sync: {}", opened.error().message());
    return std::unexpected(E::Local);
  }
  return *opened;
}

// Sync is switched on in the settings before the store becomes current, so that this change is
// not recorded: a joining device would otherwise stamp its own settings before its first pull, and
// they would win over the account's.
void install(Engine& e, StoreHandle store, const engine::RunRequest& first) {
  engine::set_sync_enabled(e, true);
  // The store is attached before the run is requested, because the timer task may pick up the
  // request at once.
  engine::attach_store(e, std::move(store));
  engine::request_run(e, first);
}

// Works from the server inwards: check the status, make and upload the wrapped copies, confirm
// them, then write the Keychain, open the store and install it. Nothing is written on this device
// until the server is known to hold this device's key. The caller holds run_lock and puts the old
// status back on failure.
Answer<void> enable_sync(Engine& e, const std::string& passphrase, const std::string& code,
                         const engine::AccountValues& account) {
  const auto status = VX_TRY_AS(transport::get_status(e.transport), from_transport);
  if (status.enabled) return std::unexpected(E::JoinRequired);
  Key master{};
  if (!vorbellix_sync::fill_random(master)) return std::unexpected(E::Local);
  const auto kdf = e.settings.kdf_override.value_or(engine::KdfOverride{});
  auto copies = on_blocking_worker([&] { return wrap_key_blocking(master, passphrase, code, kdf); });
  // There are two layers of failure: an empty optional means the worker gave no result at all,
  // while an error inside it means the wrapping itself failed.
  if (!copies) return std::unexpected(E::Local);
  if (!*copies) {
    core::log::warn(kLogTarget, "sync: could not wrap the key: {}", copies->error().message());
    return std::unexpected(E::Local);
  }
  const std::vector<WrappedKey>& made = **copies;
  VX_TRY_AS(transport::put_keys(e.transport, 1, made), from_transport);
  // Another device may have uploaded its own key after the status check above. Reading the set
  // back and comparing the wrapped passphrase bytes settles it, since a random master key, salt
  // and nonce make this device's bytes distinct. If they differ, the account has to be joined
  // instead.
  const auto set = VX_TRY_AS(transport::get_keys(e.transport), from_transport);
  const bool ours = std::any_of(set.backups.begin(), set.backups.end(), [&](const WrappedKey& k) {
    return k.slot == Slot::Passphrase && k.wrapped == made.front().wrapped;
  });
  if (!ours) return std::unexpected(E::JoinRequired);
  // The key is stored before the store is opened, since start_sync needs it from there to resume
  // after a restart. A refusal ends the attempt with no store opened.
  if (auto stored = e.host.write_key(*account.user_id, master, 1); !stored) {
    core::log::warn(kLogTarget, "sync: {}", stored.error());
    return std::unexpected(E::Keychain);
  }
  // The pending code is cleared once the key is stored. Any later sync_enable needs a new call to
  // sync_recovery_code first.
  if (auto g = e.pending_recovery_code.lock()) (*g)->reset();
  auto store = VX_TRY(open_for(e, master, 1, account, true));
  // Written before install, so the state is already in the store when the first run begins.
  if (auto r = set_bootstrap_state(*store, "done"); !r) {
    core::log::warn(kLogTarget, "sync: {}", r.error().message());
    return std::unexpected(E::Local);
  }
  install(e, std::move(store),
          engine::RunRequest{.check_status = true, .pull = true, .push_option = true, .phase = SyncPhase::Enabling});
  return {};
}

}  // namespace

// The code is generated on the first call and kept on the engine, so asking again returns the same
// one. sync_enable wraps the key with exactly this code and refuses with NoRecoveryCode if none is
// pending, so this must be called first.
Answer<std::string> sync_recovery_code(const EnginePtr& e) {
  if (!e) return std::unexpected(E::Local);
  if (engine::sync_store(*e)) return std::unexpected(E::AlreadyOn);
  auto g = e->pending_recovery_code.lock();
  if (!g) return std::unexpected(E::Local);
  if (!**g) {
    auto code = vorbellix_sync::generate_recovery_code();
    if (!code) return std::unexpected(E::Local);
    **g = std::move(*code);
  }
  return ***g;
}

Answer<SyncStatus> sync_enable(const EnginePtr& e, const std::string& passphrase) {
  if (!e) return std::unexpected(E::Local);
  // Held to the end, so a start or the push of a flush, which take the same lock, cannot overlap
  // with the change of key and store.
  std::lock_guard<std::timed_mutex> run(e->run_lock);
  if (engine::sync_store(*e)) return std::unexpected(E::AlreadyOn);
  const auto account = engine::account_with_device_id(*e);
  if (!account.user_id || !account.device_id) return std::unexpected(E::SignedOut);
  // The limit is inclusive and in code points: with a minimum of 10, a passphrase of 10 is
  // accepted and one of 9 refused, however many bytes they take.
  if (scalar_count(passphrase) < e->settings.min_passphrase_chars) return std::unexpected(E::WeakPassphrase);
  std::optional<std::string> code;
  // The code is copied and the guard dropped here, because enable_sync locks the same field again
  // to clear it.
  if (auto g = e->pending_recovery_code.lock()) code = **g;
  if (!code) return std::unexpected(E::NoRecoveryCode);
  // Kept so that a failed attempt returns to the earlier phase and error instead of staying at
  // Enabling.
  const auto before = engine::status_snapshot(*e);
  engine::refresh_status(*e, SyncPhase::Enabling, std::nullopt);
  if (auto r = enable_sync(*e, passphrase, *code, account); !r) {
    engine::refresh_status(*e, before.state, before.error_code);
    return std::unexpected(r.error());
  }
  return engine::status_snapshot(*e);
}

Answer<SyncStatus> sync_join(const EnginePtr& e, const std::optional<std::string>& passphrase,
                             const std::optional<std::string>& recovery_code) {
  std::string secret;
  Slot slot = Slot::Passphrase;
  // A non-empty passphrase wins when both secrets are given. An empty one counts as absent, so the
  // recovery code is used if there is one.
  if (passphrase && !passphrase->empty()) {
    secret = *passphrase;
  } else if (recovery_code) {
    secret = *recovery_code;
    slot = Slot::Recovery;
  } else {
    return std::unexpected(E::WrongSecret);
  }
  if (!e) return std::unexpected(E::Local);
  std::lock_guard<std::timed_mutex> run(e->run_lock);
  if (engine::sync_store(*e)) return std::unexpected(E::AlreadyOn);
  const auto account = engine::account_with_device_id(*e);
  if (!account.user_id || !account.device_id) return std::unexpected(E::SignedOut);
  // The parsed form, not the typed text, is what opens the key. A malformed code is refused here,
  // before the status changes or the server is asked.
  if (slot == Slot::Recovery) {
    auto parsed = vorbellix_sync::parse_recovery_code(secret);
    if (!parsed) return std::unexpected(E::InvalidRecoveryCode);
    secret = std::move(*parsed);
  }
  const auto before = engine::status_snapshot(*e);
  engine::refresh_status(*e, SyncPhase::Joining, std::nullopt);
  // Every error return below goes through this, so that the Joining phase is undone.
  const auto failed = [&](E err) -> Answer<SyncStatus> {
    engine::refresh_status(*e, before.state, before.error_code);
    return std::unexpected(err);
  };
  auto set = transport::get_keys(e->transport);
  if (!set) return failed(from_transport(set.error()));
  const auto copy = std::find_if(set->backups.begin(), set->backups.end(), [&](const WrappedKey& k) { return k.slot == slot; });
  // An account without a copy for the chosen slot gets the same answer as a wrong secret.
  if (copy == set->backups.end()) return failed(E::WrongSecret);
  auto master = on_blocking_worker([&] { return vorbellix_sync::unwrap_master_key(*copy, secret, slot); });
  if (!master) return failed(E::Local);
  if (!*master) {
    using SK = vorbellix_sync::SyncError::Kind;
    const auto k = master->error().kind;
    // Key material that cannot be used is reported like a wrong secret. Other kinds are logged and
    // reported as Local.
    if (k == SK::WrongSecret || k == SK::InvalidKeyMaterial) return failed(E::WrongSecret);
    core::log::warn(kLogTarget, "sync: could not open the key: {}", master->error().message());
    return failed(E::Local);
  }
  const Key key = **master;
  // The version comes from the server's copy, not a fixed 1, and the same number goes to the store
  // below.
  if (auto stored = e->host.write_key(*account.user_id, key, copy->key_version); !stored) {
    core::log::warn(kLogTarget, "sync: {}", stored.error());
    return failed(E::Keychain);
  }
  auto store = open_for(*e, key, copy->key_version, account, false);
  if (!store) return failed(store.error());
  auto state = engine::bootstrap_state(**store);
  // The store was opened without a reset, so it may already be marked "done", and that mark is
  // kept. A different, absent or unreadable state is replaced by "join".
  if (!(state && *state == "done")) {
    if (auto r = set_bootstrap_state(**store, "join"); !r) {
      core::log::warn(kLogTarget, "sync: {}", r.error().message());
      return failed(E::Local);
    }
  }
  // This only queues the first run for the timer task, so the join returns without waiting for the
  // account's data.
  install(*e, std::move(*store),
          engine::RunRequest{.bootstrap = true, .pull = true, .push_option = true, .phase = SyncPhase::Joining});
  return engine::status_snapshot(*e);
}

}  // namespace vorbellix::sync::commands
