// The engine's status: snapshots, refreshes and the "sync://state" event.
#include "core/json.hpp"
#include "sync/engine/engine.hpp"

namespace vorbellix::sync::engine {

// Returns a copy, so the caller holds no lock while reading it; a default status stands in when
// the lock cannot be had.
SyncStatus status_snapshot(Engine& e) {
  auto g = e.status.lock();
  return g ? **g : SyncStatus{};
}

AccountValues account_context(Engine& e) { return e.host.account ? e.host.account() : AccountValues{}; }

AccountValues account_with_device_id(Engine& e) {
  auto account = account_context(e);
  // The host is asked only for a signed-in user without a device id, and the account is read again
  // afterwards; the id can still be empty.
  if (account.user_id && !account.device_id && e.host.learn_device_id) {
    e.host.learn_device_id();
    account = account_context(e);
  }
  return account;
}

void emit_sync_status(Engine& e, const SyncStatus& status) {
  if (!e.host.emit) return;
  auto payload = core::json::parse_ordered(sync_status_json(status));
  if (payload) e.host.emit(kStateEvent, *payload);
}

void update_status(Engine& e, const std::function<void(SyncStatus&)>& change) {
  // The changed status is copied out and emitted after the lock is released, so a host handler can
  // call status_snapshot. An update that alters nothing emits no event.
  std::optional<SyncStatus> changed;
  {
    auto g = e.status.lock();
    if (!g) return;
    const SyncStatus before = **g;
    change(**g);
    (*g)->enabled = settings_now(e).sync.enabled;
    if (**g != before) changed = **g;
  }
  if (changed) emit_sync_status(e, *changed);
}

void refresh_status(Engine& e, SyncPhase phase, std::optional<SyncFailure> failure) {
  update_status(e, [&](SyncStatus& s) {
    s.state = phase;
    // Passing no failure clears an earlier one, whereas set_phase leaves it in place.
    s.error_code = failure;
  });
}

void set_phase(Engine& e, SyncPhase phase) {
  update_status(e, [&](SyncStatus& s) { s.state = phase; });
}

void put_usage(SyncStatus& s, const transport::Usage& usage) {
  s.bytes_used = usage.bytes_used;
  s.bytes_limit = usage.bytes_limit;
  s.record_count = usage.record_count;
}

}  // namespace vorbellix::sync::engine
