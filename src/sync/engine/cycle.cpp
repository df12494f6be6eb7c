// One sync cycle: the optional status check and full capture, the push, the pull loop with the
// manifest reconciliation, the second push, and the status and schedule it leaves.
#include <fmt/format.h>

#include <charconv>
#include <unordered_set>

#include "core/line_budget.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "db/transaction.hpp"
#include "sync/engine/engine.hpp"
#include "sync/engine/push_results.hpp"
#include "sync/select.hpp"
#include "vorbellix_sync/ids.hpp"

namespace vorbellix::sync::engine {

namespace {

using transport::SyncTransportError;
using TK = SyncTransportError::Kind;

SyncStoreError cycle_db_error(db::DbError e) { return SyncStoreError::from_db(std::move(e)); }
std::unexpected<SyncRunError> transport_failure(SyncTransportError e) {
  return std::unexpected(SyncRunError::of_transport(std::move(e)));
}

// An unsigned decimal that fits 64 bits, with at most one leading "+"; 0 otherwise.
std::uint64_t meta_number(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::string_view s = *text;
  // from_chars does not accept a leading plus sign, so it is cut here; "+12" gives 12.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Text that is only partly a number or too large is refused whole: "12x" gives 0, not 12. For
  // the cursor, 0 means a pull from the beginning.
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return 0;
  return v;
}

std::shared_ptr<AppParts> parts_of(Engine& e) { return e.host.parts ? e.host.parts() : nullptr; }

template <class T>
RunResult<T> under_capture_lock(Engine& e, const std::function<Result<T>(apply::ApplyContext&)>& work) {
  // `parts` stays in scope for the whole call because it keeps alive the state that its sources
  // point into. `work` runs under the capture lock and takes the store's connection lock inside
  // it, so a caller must not already hold that connection lock.
  auto parts = parts_of(e);
  if (!parts) return store_failure(SyncStoreError::unavailable());
  auto r = apply::with_capture_lock<T>(parts->apply, work);
  if (!r) return store_failure(r.error());
  return std::move(*r);
}

RunResult<std::size_t> full_capture(Engine& e, SyncStore& store) {
  auto parts = parts_of(e);
  if (!parts) return store_failure(SyncStoreError::unavailable());
  auto n = bootstrap::bootstrap_capture(parts->capture, store);
  if (!n) return store_failure(n.error());
  return *n;
}

PushSummary add(PushSummary a, const PushSummary& b) {
  // Counts are summed and clock_ahead stays set once either push saw it. Usage is a current value,
  // not a sum, so the later push's figure replaces the earlier one when it has one.
  a.push_requests += b.push_requests;
  a.accepted += b.accepted;
  a.stale += b.stale;
  a.unrecognised += b.unrecognised;
  a.refused += b.refused;
  a.clock_ahead = a.clock_ahead || b.clock_ahead;
  if (b.usage) a.usage = b.usage;
  return a;
}

// What a successful cycle hands to completed: the push totals, and whether the time of the last
// sync is to be renewed.
struct Road {
  PushSummary totals;
  bool refresh_last_sync = false;
};

RunResult<Road> bootstrap_road(Engine& e, SyncStore& store, const RunRequest& req,
                               const std::function<void()>& on_expired) {
  set_phase(e, req.phase.value_or(SyncPhase::Pulling));
  // The pull comes before the capture and push. If it fails, the marker is not yet "done", so a
  // stored "join" makes run_sync take this road again.
  const auto pulled = VX_TRY(pull(e, store, on_expired));
  // From here on the join counts as finished: a failure in the capture or push below does not
  // bring the marker back.
  if (auto r = set_bootstrap_state(store, "done"); !r) return store_failure(r.error());
  VX_TRY(full_capture(e, store));
  set_phase(e, req.phase.value_or(SyncPhase::Pushing));
  const auto pushed = VX_TRY(push_dirty(store, e, req.push_option));
  // The push ran last, so its usage wins over the pull's. If neither carried one, the service is
  // asked, so the status has figures after a first sync.
  std::optional<transport::Usage> usage = pushed.usage ? pushed.usage : pulled.usage;
  if (!usage) {
    auto status = transport::get_status(e.transport);
    if (!status) return transport_failure(status.error());
    usage = status->usage;
  }
  update_status(e, [&](SyncStatus& s) { put_usage(s, *usage); });
  return Road{pushed, true};
}

RunResult<Road> ordinary_road(Engine& e, SyncStore& store, const RunRequest& req,
                              const std::function<void()>& on_expired) {
  if (req.check_status) {
    auto status = transport::get_status(e.transport);
    if (!status) return transport_failure(status.error());
    // An account without sync is turned into the SyncOff failure, which cycle_failed answers by
    // turning sync off on this computer as well.
    if (!status->enabled) return transport_failure(SyncTransportError::of(TK::SyncOff));
    update_status(e, [&](SyncStatus& s) { put_usage(s, status->usage); });
    // Must come before the push so that records found by the capture go out in this same cycle.
    VX_TRY(full_capture(e, store));
  }
  set_phase(e, req.phase.value_or(SyncPhase::Pushing));
  const auto first = VX_TRY(push_dirty(store, e, req.push_option));
  // A confirmed status counts as contact with the service and renews the last sync time even when
  // nothing is pushed.
  Road road{first, req.check_status};
  if (req.pull) {
    set_phase(e, req.phase.value_or(SyncPhase::Pulling));
    const auto pulled = VX_TRY(pull(e, store, on_expired));
    if (pulled.usage) update_status(e, [&](SyncStatus& s) { put_usage(s, *pulled.usage); });
    // The shown phase goes back to pushing only when the pull changed something; otherwise the
    // second push runs under the pulling phase and the display does not flicker.
    if (pulled.cursor_expired || pulled.applied != 0) set_phase(e, req.phase.value_or(SyncPhase::Pushing));
    // Sends what is dirty after the pull, including changes made locally while it ran.
    const auto second = VX_TRY(push_dirty(store, e, req.push_option));
    road.totals = add(first, second);
    road.refresh_last_sync = true;
  }
  if (road.totals.push_requests != 0) road.refresh_last_sync = true;
  return road;
}

// Counts the failure and makes both kinds of cycle due after a growing, randomised delay. If the
// schedule lock cannot be had, neither the count nor the due times change.
void retry_later(Engine& e, std::optional<std::uint64_t> at_least_secs) {
  const auto now = e.clock->steady();
  auto s = e.schedule().lock();
  if (!s) return;
  auto& sch = **s;
  // Stops at the largest value, since wrapping to 0 would bring back the shortest delay.
  if (sch.failures != UINT32_MAX) ++sch.failures;
  auto d = std::chrono::duration<double, std::milli>(retry_delay(e.settings, sch.failures));
  const auto r = e.transport.pacing.random16 ? e.transport.pacing.random16() : std::nullopt;
  // Spreads the retries of many devices: a random value of 0 halves the delay and 32768 leaves it
  // as it is. The factor is applied after retry_delay's cap, so 49152 turns a capped 900 s into
  // 1125 s.
  if (r) d *= 0.5 + static_cast<double>(*r) / 65'536.0;
  // The service's minimum is applied last so that the random factor cannot undercut it: 30 s
  // halved to 15 s becomes 60 s when the service asked for 60.
  if (at_least_secs) d = std::max(d, std::chrono::duration<double, std::milli>(std::chrono::seconds(*at_least_secs)));
  const auto at = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  // A cycle that was already due earlier keeps its time.
  set_earlier(sch.push_due, at);
  set_earlier(sch.full_due, at);
}

// Sync was turned off for the account on another device: stop here and keep the local data.
void turned_off_elsewhere(Engine& e) {
  core::log::info(kLogTarget, "sync: turned off on another device; stopping here, local data kept");
  // The store is closed before its file is removed further down. The run lock is already held by
  // run_sync and is not recursive, so nothing here may take it again.
  close_sync_store(e);
  if (auto r = e.host.delete_key(); !r) core::log::warn(kLogTarget, "sync: {}", r.error());
  // Comes before update_status, which derives the status's `enabled` anew.
  set_sync_enabled(e, false);
  remove_sync_db(e.host.db_path());
  update_status(e, [](SyncStatus& s) {
    s.bytes_used.reset();
    s.bytes_limit.reset();
    s.record_count.reset();
    s.last_sync_at.reset();
    s.pending = 0;
    s.state = SyncPhase::Off;
    // Unlike sync_disable, which clears the error, this keeps SyncOff beside the Off phase, so the
    // status tells why sync stopped.
    s.error_code = SyncFailure::SyncOff;
  });
}

void cycle_failed(Engine& e, const SyncRunError& err) {
  // Tested first because this outcome ends sync here: it schedules no retry and sets its own
  // status.
  if (err.kind == SyncRunError::Kind::Transport && err.transport->kind == TK::SyncOff) return turned_off_elsewhere(e);
  if (err.kind == SyncRunError::Kind::Transport) {
    core::log::info(kLogTarget, "sync: {}", err.message());
    const auto k = err.transport->kind;
    // No retry is scheduled, since repeating the request cannot restore a lost session.
    // align_with_account starts sync again once an account is signed in.
    if (k == TK::SignedOut) return refresh_status(e, SyncPhase::Paused, SyncFailure::Revoked);
    const SyncFailure f = k == TK::RateLimited ? SyncFailure::RateLimited
                          : k == TK::Keychain  ? SyncFailure::Keychain
                          : k == TK::Request   ? SyncFailure::Offline
                                               : SyncFailure::Server;
    // Only a rate limit passes on the service's waiting time; the other kinds use the growing
    // delay alone.
    retry_later(e, k == TK::RateLimited ? err.transport->retry_after : std::nullopt);
    return refresh_status(e, SyncPhase::Error, f);
  }
  if (err.kind == SyncRunError::Kind::Store) {
    core::log::warn(kLogTarget, "sync: {}", err.message());
    retry_later(e, std::nullopt);
    return refresh_status(e, SyncPhase::Error, SyncFailure::Local);
  }
  core::log::warn(kLogTarget, "sync: the cursor expired twice in one pull; stopping there");
  // The remaining kind is CursorExpiredTwice. It does not raise the failure count, and it asks for
  // a push-only cycle after the full interval instead of an early new pull.
  if (auto s = e.schedule().lock()) set_earlier((*s)->push_due, e.clock->steady() + e.settings.full_interval);
  // run_sync looks for this failure code to keep the error showing through later push-only cycles.
  refresh_status(e, SyncPhase::Error, SyncFailure::BootstrapExpired);
}

void completed(Engine& e, SyncStore& store, const Road& road, bool hold) {
  // Stays 0 when the connection or the count fails; the status then shows nothing pending and no
  // early push is planned.
  std::uint64_t dirty = 0;
  if (auto conn = store.connection().lock())
    if (auto n = count_dirty(**conn)) dirty = *n;
  if (auto s = e.schedule().lock()) {
    const auto now = e.clock->steady();
    (*s)->failures = 0;
    // set_earlier never moves a due time back, so a full cycle requested for an earlier moment
    // remains.
    set_earlier((*s)->full_due, now + e.settings.full_interval);
    if (dirty > 0) {
      // Unrecognised records or a clock that runs ahead are unlikely to be cured by a quick
      // repeat, so the next push waits the full interval, 900 s by default, instead of 60 s.
      const bool slow = road.totals.unrecognised != 0 || road.totals.clock_ahead;
      set_earlier((*s)->push_due, now + (slow ? e.settings.full_interval : e.settings.pending_push));
    }
  }
  const std::string last = last_sync_text(e.clock->now_ms());
  update_status(e, [&](SyncStatus& s) {
    // `hold` comes from run_sync: a push-only cycle that succeeds does not repair the expired
    // pull, so the error stays until a cycle that pulls.
    s.state = hold ? SyncPhase::Error : SyncPhase::Idle;
    // One code is shown, in order of precedence: the held expiry, then Quota, then ClockAhead.
    // None of them applying clears the old error.
    if (hold) s.error_code = SyncFailure::BootstrapExpired;
    else if (road.totals.unrecognised != 0) s.error_code = SyncFailure::Quota;
    else if (road.totals.clock_ahead) s.error_code = SyncFailure::ClockAhead;
    else s.error_code.reset();
    s.pending = dirty;
    if (road.totals.usage) put_usage(s, *road.totals.usage);
    if (road.refresh_last_sync) s.last_sync_at = last;
  });
}

}  // namespace

// Doubles the base for each further failure up to the longest delay. With the defaults, failures 1
// to 5 give 30, 60, 120, 240 and 480 s, and the sixth's 960 s is cut to 900 s; 0 is treated as 1.
std::chrono::milliseconds retry_delay(const EngineSettings& settings, std::uint32_t failures) {
  const std::uint32_t n = std::max<std::uint32_t>(failures, 1);
  // Limits the doubling to 16 steps so that neither the shift nor the product overflows at high
  // failure counts.
  const auto shift = std::min<std::uint32_t>(n - 1, 16);
  const auto d = settings.retry_base * (std::int64_t{1} << shift);
  return std::min(d, settings.retry_longest);
}

void run_sync(Engine& e, RunRequest req) {
  // Held for the whole cycle, including the calls to the service; a caller that already holds it
  // would deadlock.
  std::lock_guard<std::timed_mutex> run(e.run_lock);
  // The local handle keeps the store alive until the cycle has ended.
  const StoreHandle store = sync_store(e);
  if (!store) return;
  // can_sync may have changed the status. The next attempt is still scheduled, so sync resumes by
  // itself once the obstacle is gone.
  if (!can_sync(e, req.force)) return schedule_after(e, e.settings.full_interval);
  // An unfinished join overrides what was asked: even a push-only request becomes a bootstrap with
  // a pull.
  if (auto state = bootstrap_state(*store); state && *state == "join") req.bootstrap = req.pull = true;
  // Read after the line above may have set `pull`, and before the road runs, because the cycle's
  // own steps change the status.
  const bool hold = status_snapshot(e).error_code == SyncFailure::BootstrapExpired && !req.pull;
  const auto on_expired = [&e] { set_phase(e, SyncPhase::CursorExpired); };
  auto road = req.bootstrap ? bootstrap_road(e, *store, req, on_expired) : ordinary_road(e, *store, req, on_expired);
  if (!road) return cycle_failed(e, road.error());
  completed(e, *store, *road, hold);
}

namespace {

// Where the last pull stopped: the cursor, and the purge horizon the service gave with it.
struct PullPosition {
  std::uint64_t cursor = 0, horizon = 0;
};

// Both values are read under one hold of the connection lock, so they come from the same commit.
// Values that were never stored read as 0.
RunResult<PullPosition> read_pull_position(SyncStore& store) {
  auto conn = store.connection().lock();
  if (!conn) return store_failure(SyncStoreError::unavailable());
  auto c = meta_get(**conn, "cursor");
  if (!c) return store_failure(c.error());
  auto h = meta_get(**conn, "horizon");
  if (!h) return store_failure(h.error());
  return PullPosition{meta_number(*c), meta_number(*h)};
}

// After an expired cursor: reconciles the rows with the service's whole manifest.
RunResult<void> reconcile_after_expiry(Engine& e, SyncStore& store, std::uint64_t cursor, std::uint64_t last_seq) {
  // The manifest is fetched before the capture lock is taken, because only the run lock may be
  // held across a call to the service.
  auto entries = transport::get_manifest(e.transport, e.settings.manifest_page);
  if (!entries) return transport_failure(entries.error());
  // Local objects are deleted only against a whole, non-empty list from a service that has
  // seen at least as far as this device: an empty list or a service behind this device's
  // position cannot tell a lost record from one it never had.
  const bool apply = !entries->empty() && cursor <= last_seq;
  // Runs even when `apply` is false: the unlisted rows are then still removed and the cursor
  // reset, but the local objects stay.
  VX_TRY(under_capture_lock<std::size_t>(
      e, [&](apply::ApplyContext& ctx) { return reconcile_manifest(store, *entries, apply, ctx); }));
  return {};
}

// Applies a page's records chunk by chunk, each chunk under the capture lock, and adds what they
// did to `out`; the number of records whose seals did not open.
RunResult<std::size_t> apply_page_records(Engine& e, SyncStore& store, const std::vector<transport::RemoteRecord>& records,
                                          core::log::LineBudget& lines, PullOutcome& out) {
  // A chunk size of 0 would never advance the loop, so it counts as 1.
  const std::size_t chunk = std::max<std::size_t>(e.settings.apply_chunk, 1);
  std::size_t unopened = 0;
  // With a chunk size of 50, a page of 120 records is applied as 50, 50 and 20. The capture lock
  // is free between chunks, so local changes need not wait for the whole page.
  for (std::size_t at = 0; at < records.size(); at += chunk) {
    const std::vector<transport::RemoteRecord> part(records.begin() + static_cast<std::ptrdiff_t>(at),
                                                    records.begin() + static_cast<std::ptrdiff_t>(std::min(at + chunk, records.size())));
    // An error here ends the pull before the page's position is committed. Chunks already applied
    // stay, and the next pull fetches the page again.
    const auto r = VX_TRY(under_capture_lock<apply::PullPageOutcome>(
        e, [&](apply::ApplyContext& ctx) { return apply::apply_pull_page(store, part, ctx, &lines); }));
    unopened += r.unopened;
    out.applied += r.applied;
    out.kept += r.kept;
    out.opaque += r.opaque;
    out.dropped += r.dropped;
    out.settings_changed = out.settings_changed || r.settings_changed;
  }
  return unopened;
}

// Moves the cursor and the horizon past the page, both in one transaction.
RunResult<void> commit_pull_position(SyncStore& store, const transport::PullPage& page) {
  auto conn = store.connection().lock();
  if (!conn) return store_failure(SyncStoreError::unavailable());
  // The lambda gathers the store errors of all steps so that they are turned into a run error in
  // one place. Leaving it early skips the commit, and the old position stays.
  auto committed = [&]() -> Status {
    auto tx = VX_TRY_AS(db::Transaction::begin(**conn, db::Transaction::Mode::Deferred), cycle_db_error);
    VX_TRY(meta_set(**conn, "cursor", std::to_string(page.next_after)));
    VX_TRY(meta_set(**conn, "horizon", std::to_string(page.purged_before_seq)));
    VX_TRY_AS(tx.commit(), cycle_db_error);
    return {};
  }();
  if (!committed) return store_failure(committed.error());
  return {};
}

}  // namespace

// Fetches pages until the service has no more, and for each one applies the records first and
// moves the cursor afterwards. An interruption between the two repeats a page but does not skip
// one. The caller holds the run lock.
RunResult<PullOutcome> pull(Engine& e, SyncStore& store, const std::function<void()>& on_expired) {
  PullOutcome out;
  bool expired = false;
  // One budget serves the whole pull, so the line limit per cause does not start afresh with each
  // page.
  core::log::LineBudget lines(core::log::Level::Warn, apply::kLogTarget, e.settings.log_lines_per_cause);
  for (;;) {
    // Checked before the next request. Pages taken so far are committed, so the next sync
    // continues behind them.
    if (out.pages >= e.settings.max_pull_pages)
      return transport_failure(SyncTransportError::unexpected(fmt::format(
          "the service kept answering that more changes follow: {} pages in one pull; the rest comes with the next sync",
          out.pages)));
    // Read anew each round, because the commit below moves the position and a reconciliation sets
    // it back to 0.
    const auto [cursor, horizon] = VX_TRY(read_pull_position(store));
    // The horizon is sent only along with a cursor; a pull from the beginning has no earlier
    // position for it to describe.
    auto page = transport::pull_page(e.transport, cursor, e.settings.pull_page,
                                     cursor != 0 ? std::optional<std::uint64_t>(horizon) : std::nullopt, {});
    if (!page && page.error().kind == TK::CursorExpired) {
      // A first expiry is repaired and the pull starts over. A second one in the same pull ends
      // it, which prevents an endless round of repairs.
      if (expired) return std::unexpected(SyncRunError{SyncRunError::Kind::CursorExpiredTwice, {}, {}});
      expired = true;
      if (on_expired) on_expired();
      VX_TRY(reconcile_after_expiry(e, store, cursor, page.error().last_seq));
      continue;
    }
    if (!page) return transport_failure(page.error());
    // The whole page is converted before any record is applied, so a malformed page changes
    // nothing locally.
    auto converted = transport::convert_page(*page);
    if (!converted) return transport_failure(converted.error());
    const auto& records = converted->records;
    const std::size_t unopened = VX_TRY(apply_page_records(e, store, records, lines, out));
    // A page whose seals do not open was damaged or forged on the way: what it held that did open
    // stays applied, but the cursor stays before it, so that the genuine versions are asked for
    // again at the next sync instead of being passed over for good.
    if (unopened != 0)
      return transport_failure(SyncTransportError::unexpected(fmt::format(
          "{} of {} records of a page did not open; the page is asked for again at the next sync", unopened,
          records.size())));
    VX_TRY(commit_pull_position(store, *converted));
    if (auto r = store_wall_offset(store, converted->server_time_ms); !r) return store_failure(r.error());
    ++out.pages;
    if (converted->usage) out.usage = converted->usage;
    // An empty page ends the pull even if the service says more follows.
    if (!(converted->has_more && !records.empty())) break;
  }
  out.cursor_expired = expired;
  return out;
}

Result<std::size_t> reconcile_manifest(SyncStore& store, const std::vector<transport::WireManifestEntry>& entries,
                                       bool apply, apply::ApplyContext& ctx) {
  // Ids are normalised so that they compare equal to the stored ones; an entry whose id cannot be
  // normalised lists nothing.
  std::unordered_set<std::string> listed;
  for (const auto& entry : entries)
    if (auto id = vorbellix_sync::normalize_id(entry.record_id)) listed.insert(std::move(*id));
  std::vector<SyncRecordRow> rows;
  {
    // The block releases the connection lock before apply_record is given the store; the lock is
    // taken again for the deletions.
    auto conn = store.connection().lock();
    if (!conn) return std::unexpected(SyncStoreError::unavailable());
    rows = VX_TRY_AS(select_records(**conn, kEveryRowClause), cycle_db_error);
  }
  std::vector<SyncRecordRow> candidates;
  // A dirty row holds a local change still to be pushed, so it stays even when the service does
  // not list it.
  for (auto& row : rows)
    if (!row.dirty && !listed.contains(row.record_id)) candidates.push_back(std::move(row));
  if (apply) {
    std::vector<apply::ApplyItem> items;
    for (const auto& row : candidates) {
      // Rows without a server position, and those marked deleted, opaque or pending, get no
      // deletion of a local object. They remain candidates, so their rows are still removed below.
      if (!row.server_seq || row.deleted || row.opaque || row.pending) continue;
      auto kind = vorbellix_sync::parse_record_kind(row.kind);
      if (!kind) continue;
      apply::ApplyItem item;
      item.seq = row.server_seq;
      item.stored = row;
      item.record_id = row.record_id;
      item.hlc = row.hlc;
      item.kind = *kind;
      items.push_back(std::move(item));
    }
    // Happens before the rows go: if it fails, the rows and the cursor are unchanged and the work
    // can be repeated.
    if (!items.empty()) VX_TRY(apply::apply_record(store, items, ctx));
  }
  auto conn = store.connection().lock();
  if (!conn) return std::unexpected(SyncStoreError::unavailable());
  // The row deletions and the reset to 0 commit together. Otherwise rows could be gone while the
  // old cursor still stood past the records they tracked.
  auto tx = VX_TRY_AS(db::Transaction::begin(**conn, db::Transaction::Mode::Deferred), cycle_db_error);
  for (const auto& row : candidates)
    VX_TRY_AS(db::execute(**conn, "DELETE FROM sync_records WHERE record_id = ?1", {std::string_view(row.record_id)}),
              cycle_db_error);
  VX_TRY(meta_set(**conn, "horizon", "0"));
  // Makes the next round of pull start from the beginning and leave the horizon out of its
  // request.
  VX_TRY(meta_set(**conn, "cursor", "0"));
  VX_TRY_AS(tx.commit(), cycle_db_error);
  // Counts all removed rows, also those whose local objects were left alone.
  return candidates.size();
}

}  // namespace vorbellix::sync::engine
