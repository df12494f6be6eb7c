/*
 * Turns the gathered answers of one push pass into store changes. The per-record answers are
 * written in one transaction, then the server's clock offset is saved, and the newer copies that
 * came with stale answers go last through the same path as a pulled page. The connection lock is
 * released after the transaction, and store_wall_offset takes it again for itself.
 */
#include "sync/engine/push_results.hpp"

#include <unordered_map>

#include "core/log.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "db/transaction.hpp"

namespace vorbellix::sync::engine {

namespace {
SyncStoreError push_db_error(db::DbError e) { return SyncStoreError::from_db(std::move(e)); }
}  // namespace

Status store_wall_offset(SyncStore& store, std::int64_t server_time_ms) {
  const std::int64_t now = store.now_ms();
  auto guard = store.connection().lock();
  if (!guard) return std::unexpected(SyncStoreError::unavailable());
  std::int64_t offset = 0;
  // A difference outside the 64-bit range is kept as 0 rather than as a wrapped value. A server
  // time of 1500 against a local 1000 gives 500, so a positive offset means the server is ahead.
  if (__builtin_sub_overflow(server_time_ms, now, &offset)) offset = 0;
  return meta_set(**guard, "wall_offset_ms", std::to_string(offset));
}

Result<PushApplied> apply_push_results(SyncStore& store, const std::vector<transport::OutgoingRecord>& sent,
                                       const transport::PushReply& reply, apply::ApplyContext& ctx) {
  using K = transport::PushOutcome::Kind;
  std::unordered_map<std::string, std::string> sent_hlc;
  for (const auto& r : sent) sent_hlc[r.record_id] = r.hlc;
  PushApplied out;
  std::vector<transport::RemoteRecord> newer;
  {
    auto guard = store.connection().lock();
    if (!guard) return std::unexpected(SyncStoreError::unavailable());
    db::Connection& conn = **guard;
    auto tx = VX_TRY_AS(db::Transaction::begin(conn, db::Transaction::Mode::Deferred), push_db_error);
    for (const auto& [id, result] : reply.results) {
      switch (result.kind) {
        case K::Accepted: {
          ++out.accepted;
          const auto hlc = sent_hlc.find(id);
          // An accepted id that was not in the sent batch is counted but changes no row.
          if (hlc == sent_hlc.end()) break;
          const auto seq = apply::stored_seq(result.seq).value_or(0);
          // The hlc condition protects an edit made while the request was under way: its new stamp
          // matches no row here, so the record stays dirty for a later pass.
          VX_TRY_AS(db::execute(conn,
                                "UPDATE sync_records SET dirty = 0, server_seq = ?3\n"
                                "             WHERE record_id = ?1 AND hlc = ?2",
                                {std::string_view(id), std::string_view(hlc->second), seq}),
                    push_db_error);
          break;
        }
        case K::Stale:
          ++out.stale;
          newer.push_back(result.current);
          break;
        case K::Invalid:
          ++out.refused;
          if (result.reason == "clock_ahead") {
            // The row stays dirty because restamp passes over clean rows. It also counts as
            // refused, which lets push_dirty recognise a pass of clock refusals alone by comparing
            // its handled count with the size of this list.
            out.clock_ahead.push_back(id);
          } else {
            core::log::warn(apply::kLogTarget, "sync: the server refused a record: {}", result.reason);
            VX_TRY_AS(db::execute(conn, "UPDATE sync_records SET dirty = 0 WHERE record_id = ?1", {std::string_view(id)}),
                      push_db_error);
          }
          break;
        case K::Unrecognised:
          ++out.unrecognised;
          break;
      }
    }
    VX_TRY_AS(tx.commit(), push_db_error);
  }
  VX_TRY(store_wall_offset(store, reply.server_time_ms));
  if (!newer.empty()) VX_TRY(apply::apply_pull_page(store, newer, ctx));
  return out;
}

}  // namespace vorbellix::sync::engine
