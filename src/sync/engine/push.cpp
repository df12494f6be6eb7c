// The push step: the dirty records sealed and sent in batches, the answers recorded under the
// capture lock, and the one fresh stamp of a record refused for a clock that runs ahead.
#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/log.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "db/transaction.hpp"
#include "sync/capture.hpp"
#include "sync/engine/engine.hpp"
#include "sync/engine/push_results.hpp"
#include "sync/select.hpp"
#include "vorbellix_sync/crypto/seal.hpp"

namespace vorbellix::sync::engine {

namespace {

using transport::OutgoingRecord;
using vorbellix_sync::RecordKind;

SyncStoreError from_db_error(db::DbError e) { return SyncStoreError::from_db(std::move(e)); }

constexpr std::string_view kMarkClean = "UPDATE sync_records SET dirty = 0 WHERE record_id = ?1";

Status mark_clean(db::Connection& conn, std::string_view record_id) {
  VX_TRY_AS(db::execute(conn, kMarkClean, {record_id}), from_db_error);
  return {};
}

// The dirty rows of one push in push order: (kind rank, created_ms, rowid), the rowid standing for
// the order the rows were selected in. They are listed once, by their keys only, and topped up at each
// pass with the rows written since: every write of a record row is an INSERT OR REPLACE, which gives
// it a rowid above every row there was, and every other change of the push only clears `dirty`. A
// pass reads whole rows only for the entries it looks at, so a push decodes each row about once
// instead of every dirty row at every pass.
class PushQueue {
 public:
  struct Entry {
    std::pair<int, std::int64_t> key;
    std::int64_t rowid = 0;
    // Sent, cleaned, replaced or skipped for good: never looked at again. An entry passed over
    // (not due yet) or sent stays open, so a row still dirty after its pass is taken again.
    bool done = false;
  };

  Status top_up(db::Connection& conn) {
    std::vector<Entry> fresh;
    VX_TRY_AS(db::query_all(conn, kNewDirty, {seen_}, [&](const db::Row& r) -> db::Status {
                const auto rowid = VX_TRY(r.get<std::int64_t>(0));
                const auto kind = VX_TRY(r.get<std::string>(1));
                const auto created = VX_TRY(r.get<std::optional<std::int64_t>>(2));
                fresh.push_back(Entry{push_order_key(kind, created), rowid});
                seen_ = std::max(seen_, rowid);
                return {};
              }),
              from_db_error);
    if (fresh.empty()) return {};
    std::sort(fresh.begin(), fresh.end(), before);
    const auto open = static_cast<std::ptrdiff_t>(front_);
    entries_.erase(entries_.begin(), entries_.begin() + open);
    front_ = 0;
    const auto middle = static_cast<std::ptrdiff_t>(entries_.size());
    entries_.insert(entries_.end(), fresh.begin(), fresh.end());
    std::inplace_merge(entries_.begin(), entries_.begin() + middle, entries_.end(), before);
    return {};
  }

  // The whole row of an open entry while it is still dirty; none once it is not (the entry is done).
  Result<std::optional<SyncRecordRow>> row(db::Connection& conn, Entry& e) {
    auto row = VX_TRY_AS(db::query_one(conn, dirty_row_, {e.rowid}, record_from_row), from_db_error);
    if (!row) e.done = true;
    return row;
  }

  std::span<Entry> open() { return std::span<Entry>(entries_).subspan(front_); }
  void drop_done_front() {
    while (front_ < entries_.size() && entries_[front_].done) ++front_;
  }

 private:
  static bool before(const Entry& a, const Entry& b) {
    return a.key != b.key ? a.key < b.key : a.rowid < b.rowid;
  }
  static constexpr std::string_view kNewDirty =
      "SELECT rowid, kind, created_ms FROM sync_records WHERE dirty = 1 AND rowid > ?1 ORDER BY rowid";
  const std::string dirty_row_ =
      "SELECT " + std::string(kRecordColumns) + " FROM sync_records WHERE rowid = ?1 AND dirty = 1";
  std::vector<Entry> entries_;
  std::size_t front_ = 0;  // entries before it are all done
  std::int64_t seen_ = std::numeric_limits<std::int64_t>::min();  // the largest rowid listed
};

using Sealed = vorbellix_sync::Result<vorbellix_sync::SealedRecord>;

enum class Fate { Clean, NotYet, Seal };

// What this push does with a dirty row of a known kind. A dictation or chat message travels only
// from the device that made it: the first time once its edit window has passed (at once with the
// push option), again only within the window; opaque rows never travel.
Fate fate_of(const SyncRecordRow& row, RecordKind kind, std::int64_t now, bool push_option) {
  if ((kind == RecordKind::Dictation || kind == RecordKind::Chat) && !row.deleted) {
    if (!row.created_here) return Fate::Clean;
    const std::int64_t created = std::max<std::int64_t>(row.created_ms.value_or(0), 0);
    const std::int64_t age = std::max<std::int64_t>(now - created, 0);
    if (!row.server_seq) {
      if (age < capture::kEditWindowMs && !push_option) return Fate::NotYet;
    } else if (age > capture::kEditWindowMs) {
      return Fate::Clean;
    }
  }
  if (row.opaque) return Fate::Clean;
  return Fate::Seal;
}

// The row sealed for the service; nothing when it is not to travel from here (no plaintext, or a
// scope that does not apply on this platform).
std::optional<Sealed> seal_row(SyncStore& store, const SyncRecordRow& row, RecordKind kind) {
  const vorbellix_sync::RecordHeader header{row.record_id, kind, row.hlc, store.key_version(), row.deleted};
  if (row.deleted) return vorbellix_sync::seal_tombstone(store.enc_key(), header);
  if (!row.plaintext) return std::nullopt;
  auto env = vorbellix_sync::parse_envelope(*row.plaintext);
  if (!env) return Sealed(std::unexpected(env.error()));
  auto here = vorbellix_sync::scope_applies_here(store.platform(), *env);
  if (!here) return Sealed(std::unexpected(here.error()));
  if (!*here) return std::nullopt;
  return vorbellix_sync::seal_record(store.enc_key(), header, *row.plaintext);
}

// One open entry of the queue: the record to send, or nothing. Every way out but two (not due yet,
// and sent) settles the row for this push.
Result<std::optional<OutgoingRecord>> take_entry(SyncStore& store, db::Connection& conn, PushQueue& queue,
                                                 PushQueue::Entry& entry, const std::unordered_set<std::string>& skip,
                                                 std::int64_t now, bool push_option) {
  const auto loaded = VX_TRY(queue.row(conn, entry));
  if (!loaded) return std::nullopt;
  const SyncRecordRow& row = *loaded;
  entry.done = true;
  if (skip.contains(row.record_id)) return std::nullopt;
  const auto kind = vorbellix_sync::parse_record_kind(row.kind);
  const Fate fate = kind ? fate_of(row, *kind, now, push_option) : Fate::Clean;
  if (fate == Fate::NotYet) {
    entry.done = false;
    return std::nullopt;
  }
  std::optional<Sealed> sealed;
  if (fate == Fate::Seal) sealed = seal_row(store, row, *kind);
  if (sealed && !*sealed)
    core::log::warn(capture::kLogTarget, "sync: a {} record cannot be sealed: {}", row.kind, sealed->error().message());
  if (!sealed || !*sealed) {
    VX_TRY(mark_clean(conn, row.record_id));
    return std::nullopt;
  }
  entry.done = false;
  return OutgoingRecord{row.record_id, row.kind, row.hlc, std::move((*sealed)->nonce),
                        std::move((*sealed)->ciphertext), store.key_version(), row.deleted};
}

// The batch of one pass: at most 200 records, in push order, leaving out what must not travel.
Result<std::vector<OutgoingRecord>> build_batch(SyncStore& store, PushQueue& queue,
                                                const std::unordered_set<std::string>& skip, bool push_option) {
  const std::int64_t now = store.now_ms();
  auto guard = store.connection().lock();
  if (!guard) return std::unexpected(SyncStoreError::unavailable());
  db::Connection& conn = **guard;
  VX_TRY(queue.top_up(conn));
  std::vector<OutgoingRecord> batch;
  for (PushQueue::Entry& entry : queue.open()) {
    if (batch.size() >= kPushBatch) break;
    if (entry.done) continue;
    auto outgoing = VX_TRY(take_entry(store, conn, queue, entry, skip, now, push_option));
    if (outgoing) batch.push_back(std::move(*outgoing));
  }
  queue.drop_done_front();
  return batch;
}

// The newest stamp among the records the service accepted or delivered: the point the device's
// clock goes back to before a record refused for a clock ahead is stamped again.
Status restamp(SyncStore& store, const std::vector<std::string>& ids) {
  const std::int64_t now = store.now_ms();
  auto guard = store.connection().lock();
  if (!guard) return std::unexpected(SyncStoreError::unavailable());
  db::Connection& conn = **guard;
  auto tx = VX_TRY_AS(db::Transaction::begin(conn, db::Transaction::Mode::Deferred), from_db_error);
  const auto newest = VX_TRY_AS(db::query_one(conn, "SELECT max(hlc) FROM sync_records WHERE server_seq IS NOT NULL", {},
                                              [](const db::Row& r) { return r.get<std::optional<std::string>>(0); }),
                                from_db_error);
  const auto device = VX_TRY(capture::device_clock(conn));
  vorbellix_sync::Hlc back{0, 0, device.node};
  if (newest && *newest) {
    if (auto parsed = vorbellix_sync::parse_hlc(**newest)) {
      back.ms = parsed->ms;
      back.counter = parsed->counter;
    }
  }
  if (back < device) {
    const auto text = VX_TRY_AS(vorbellix_sync::format_hlc(back), SyncStoreError::from_core);
    VX_TRY(meta_set(conn, "hlc_last", text));
  }
  for (const std::string& id : ids) {
    auto row = VX_TRY(load_record(conn, id));
    if (!row || !row->dirty) continue;
    const auto stamp = VX_TRY(capture::next_hlc(conn, now));
    row->hlc = VX_TRY_AS(vorbellix_sync::format_hlc(stamp), SyncStoreError::from_core);
    VX_TRY(insert_record(conn, *row));
  }
  VX_TRY_AS(tx.commit(), from_db_error);
  return {};
}

// One pass's sending: the records the service answered for, its answers gathered, and how many
// records were left out for their size.
struct PassSent {
  std::vector<OutgoingRecord> sent;
  transport::PushReply collected;
  bool answered = false;
  std::uint64_t left_out = 0;
};

// Sends the batch. A part the service finds too large is split in halves until each fits; a single
// record still too large is left out (marked clean, counted refused) with a warning.
RunResult<PassSent> send_batch(SyncStore& store, Engine& engine, std::vector<OutgoingRecord> batch, PushSummary& summary) {
  PassSent out;
  std::vector<std::vector<OutgoingRecord>> stack;
  stack.push_back(std::move(batch));
  while (!stack.empty()) {
    std::vector<OutgoingRecord> top = std::move(stack.back());
    stack.pop_back();
    auto reply = transport::push_records(engine.transport, top);
    if (reply) {
      out.answered = true;
      ++summary.push_requests;
      summary.usage = reply->usage;
      for (auto& r : reply->results) out.collected.results.push_back(std::move(r));
      out.collected.usage = reply->usage;
      out.collected.server_time_ms = reply->server_time_ms;
      for (auto& r : top) out.sent.push_back(std::move(r));
      continue;
    }
    if (reply.error().kind != transport::SyncTransportError::Kind::TooLarge)
      return std::unexpected(SyncRunError::of_transport(reply.error()));
    if (top.size() > 1) {
      const std::size_t half = top.size() / 2;
      stack.emplace_back(std::make_move_iterator(top.begin() + static_cast<std::ptrdiff_t>(half)),
                         std::make_move_iterator(top.end()));
      stack.emplace_back(std::make_move_iterator(top.begin()),
                         std::make_move_iterator(top.begin() + static_cast<std::ptrdiff_t>(half)));
      continue;
    }
    core::log::warn(kLogTarget, "sync: a {} record over the server's {} bytes is left out", top.front().kind,
                    reply.error().max_bytes);
    {
      auto guard = store.connection().lock();
      if (!guard) return store_failure(SyncStoreError::unavailable());
      if (auto c = mark_clean(**guard, top.front().record_id); !c) return store_failure(c.error());
    }
    ++summary.refused;
    ++out.left_out;
  }
  return out;
}

// The service's answers applied under the capture lock; nothing when it answered no request.
RunResult<PushApplied> apply_answers(SyncStore& store, Engine& engine, const PassSent& pass) {
  if (!pass.answered) return PushApplied{};
  auto parts = engine.host.parts ? engine.host.parts() : nullptr;
  if (!parts) return store_failure(SyncStoreError::unavailable());
  auto r = apply::with_capture_lock<PushApplied>(
      parts->apply, [&](apply::ApplyContext& ctx) { return apply_push_results(store, pass.sent, pass.collected, ctx); });
  if (!r) return store_failure(r.error());
  return std::move(*r);
}

}  // namespace

db::Result<std::uint64_t> count_dirty(db::Connection& conn) {
  auto n = VX_TRY(db::query_one(conn, "SELECT count(*) FROM sync_records WHERE dirty = 1", {},
                                [](const db::Row& r) { return r.get<std::int64_t>(0); }));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(n.value_or(0), 0));
}

RunResult<PushSummary> push_dirty(SyncStore& store, Engine& engine, bool push_option) {
  PushSummary summary;
  std::unordered_set<std::string> skip;
  PushQueue queue;
  bool restamped = false;
  for (int pass = 0; pass < kPushPasses; ++pass) {
    if (auto w = capture::write_queue(store); !w) return store_failure(w.error());
    auto batch = build_batch(store, queue, skip, push_option);
    if (!batch) return store_failure(batch.error());
    if (batch->empty()) return summary;

    const PassSent pass_sent = VX_TRY(send_batch(store, engine, std::move(*batch), summary));
    const PushApplied applied = VX_TRY(apply_answers(store, engine, pass_sent));
    const std::uint64_t left_out = pass_sent.left_out;
    summary.accepted += applied.accepted;
    summary.stale += applied.stale;
    summary.unrecognised += applied.unrecognised;
    summary.refused += applied.refused;
    // A record left out for its size was handled too: the pass made progress.
    const std::uint64_t handled = applied.accepted + applied.stale + applied.unrecognised + applied.refused + left_out;
    const auto& ahead = applied.clock_ahead;
    if (ahead.empty()) {
      if (handled == 0) return summary;
      continue;
    }
    if (!restamped) {
      restamped = true;
      if (auto r = restamp(store, ahead); !r) return store_failure(r.error());
      continue;
    }
    summary.clock_ahead = true;
    skip.insert(ahead.begin(), ahead.end());
    if (handled == ahead.size()) return summary;
  }
  return summary;
}

std::string SyncRunError::message() const {
  switch (kind) {
    case Kind::Store: return store ? store->message() : std::string();
    case Kind::Transport: return transport ? transport::error_message(*transport) : std::string();
    case Kind::CursorExpiredTwice: return "the cursor expired twice in one pull";
  }
  return {};
}

}  // namespace vorbellix::sync::engine
