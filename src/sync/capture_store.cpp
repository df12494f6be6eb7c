// Writing captured records into sync.sqlite: store_records, the queue writer and the clock.
#include <chrono>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include "core/log.hpp"
#include "core/try.hpp"
#include "db/transaction.hpp"
#include "sync/capture.hpp"
#include "sync/store.hpp"
#include "vorbellix_sync/items.hpp"

namespace vorbellix::sync::capture {

namespace {

using vorbellix_sync::RecordKind;
using vorbellix_sync::SyncError;

SyncStoreError capture_core_error(SyncError e) { return SyncStoreError::from_core(std::move(e)); }

// A signed decimal with an optional sign; nothing for any other text.
std::optional<std::int64_t> parse_offset_ms(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated negatively so that the most negative value fits.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (!negative) {
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

// now + offset as an unsigned millisecond count, saturating at both ends.
std::uint64_t physical_ms(std::int64_t now, std::int64_t offset) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(now, offset, &sum)) return sum < 0 ? 0 : static_cast<std::uint64_t>(sum);
  // Both were of one sign: past the top of int64 only when both are positive.
  if (now > 0) return static_cast<std::uint64_t>(now) + static_cast<std::uint64_t>(offset);
  return 0;
}

// The members this device writes for a record kind; a pref group outside the table is an error.
Result<std::vector<std::string>> written_members(const vorbellix_sync::Envelope& env) {
  std::vector<std::string> out;
  if (env.kind == RecordKind::Pref) {
    const auto key = VX_TRY_AS(vorbellix_sync::parse_pref_key(env.key), capture_core_error);
    const auto* group = vorbellix_sync::pref_group(key.group);
    if (!group) return std::unexpected(capture_core_error(SyncError::make(SyncError::Kind::NoSuchGroup, key.group)));
    for (auto m : group->member_paths()) out.emplace_back(m);
    return out;
  }
  if (const auto* item = vorbellix_sync::settings_item_kind(env.kind)) {
    for (auto f : item->fields) out.emplace_back(f);
    return out;
  }
  const auto row = VX_TRY_AS(vorbellix_sync::row_kind_columns(env.kind), capture_core_error);
  for (auto c : row.columns) out.emplace_back(c);
  out.emplace_back("id");
  return out;
}

bool stamps_only_when_fresh(std::string_view kind) { return kind == "dictation" || kind == "chat"; }

std::string stamp_text(const vorbellix_sync::Hlc& h) { return *vorbellix_sync::format_hlc(h); }

}  // namespace

std::string tombstone_time_text(std::int64_t unix_ms) {
  using namespace std::chrono;
  constexpr std::int64_t kFirst = -62167219200000;
  constexpr std::int64_t kLast = 253402300799999;
  if (unix_ms < kFirst || unix_ms > kLast) unix_ms = 0;
  const sys_time<milliseconds> t{milliseconds(unix_ms)};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> tod{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(tod.hours().count()),
                static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()),
                static_cast<int>(tod.subseconds().count()));
  return buf;
}

Result<vorbellix_sync::Hlc> device_clock(db::Connection& conn) {
  const auto device = VX_TRY(meta_get(conn, "device_id"));
  if (!device) return std::unexpected(SyncStoreError::of(SyncStoreError::Kind::NotSetUp, "no device id"));
  const auto node = VX_TRY_AS(vorbellix_sync::parse_node_id(*device), capture_core_error);
  vorbellix_sync::Hlc out{0, 0, node};
  if (const auto last = VX_TRY(meta_get(conn, "hlc_last"))) {
    if (auto parsed = vorbellix_sync::parse_hlc(*last)) {
      out.ms = parsed->ms;
      out.counter = parsed->counter;
    }
  }
  return out;
}

Result<vorbellix_sync::Hlc> next_hlc(db::Connection& conn, std::int64_t now_ms) {
  std::int64_t offset = 0;
  if (const auto text = VX_TRY(meta_get(conn, "wall_offset_ms"))) offset = parse_offset_ms(*text).value_or(0);
  const auto last = VX_TRY(device_clock(conn));
  const std::uint64_t physical = physical_ms(now_ms, offset);
  vorbellix_sync::Hlc next{physical, 0, last.node};
  if (last.ms >= physical) {
    if (last.counter < 0xFFFF) {
      next = {last.ms, static_cast<std::uint16_t>(last.counter + 1), last.node};
    } else {
      next = {last.ms + 1, 0, last.node};
    }
  }
  const std::string text = VX_TRY_AS(vorbellix_sync::format_hlc(next), capture_core_error);
  VX_TRY(meta_set(conn, "hlc_last", text));
  return next;
}

Result<std::string> encode_envelope(const CapturedRecord& record) {
  auto text = VX_TRY_AS(vorbellix_sync::encode_envelope(record.envelope), capture_core_error);
  if (!vorbellix_sync::is_utf8(text))
    return std::unexpected(capture_core_error(SyncError::make(SyncError::Kind::InvalidJson, "not UTF-8")));
  return text;
}

Result<CapturedRecord> keep_unknown_members(CapturedRecord record, std::string_view stored_plaintext) {
  const auto stored = VX_TRY_AS(vorbellix_sync::parse_envelope(stored_plaintext), capture_core_error);
  if (stored.kind != record.envelope.kind || stored.key != record.envelope.key) return record;
  const auto written = VX_TRY(written_members(record.envelope));
  const auto stored_data = VX_TRY_AS(vorbellix_sync::parse_json_object(stored.data), capture_core_error);
  auto data = VX_TRY_AS(vorbellix_sync::parse_json_object(record.envelope.data), capture_core_error);
  for (auto it = stored_data.begin(); it != stored_data.end(); ++it) {
    if (std::find(written.begin(), written.end(), it.key()) != written.end()) continue;
    if (data.contains(it.key())) continue;
    data[it.key()] = it.value();
  }
  record.envelope.data = vorbellix_sync::canonical_json(data);
  return record;
}

namespace {

// The stored rows under one parent, each matched at most once to a captured record.
struct StoredRows {
  std::vector<SyncRecordRow> rows;
  std::vector<bool> taken;

  std::optional<SyncRecordRow> take(const std::string& id) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!taken[i] && rows[i].record_id == id) {
        taken[i] = true;
        return rows[i];
      }
    }
    return std::nullopt;
  }
};

struct Encoded {
  CapturedRecord captured;
  std::string plaintext;
  db::Blob hash;
};

Result<Encoded> encode(CapturedRecord captured) {
  std::string plaintext = VX_TRY(encode_envelope(captured));
  const auto digest = vorbellix_sync::sha256_digest(vorbellix_sync::as_bytes(plaintext));
  return Encoded{std::move(captured), std::move(plaintext), db::Blob(digest.begin(), digest.end())};
}

// The captured record as it is to be stored, with the stored version's unknown members carried
// over; nothing when that is what is stored already.
Result<std::optional<Encoded>> encode_changed(const CapturedRecord& captured_in, const std::optional<SyncRecordRow>& row) {
  // A record whose plaintext is the stored one as captured is unchanged: the stored version then
  // has no member the captured one lacks, so carrying unknown members over would add nothing.
  // This spares the unchanged records of a full capture the second round of parsing.
  Encoded encoded = VX_TRY(encode(captured_in));
  const bool live = row && !row->deleted;
  if (live && row->plain_hash == encoded.hash && row->plaintext == encoded.plaintext) return std::nullopt;
  if (row && row->plaintext) {
    CapturedRecord merged = VX_TRY(keep_unknown_members(std::move(encoded.captured), *row->plaintext));
    encoded = VX_TRY(encode(std::move(merged)));
  }
  if (live && row->plain_hash == encoded.hash) return std::nullopt;
  return encoded;
}

// Whether the change goes out (dirty) and takes a new stamp. Dictations and chat messages made on
// another device, or here outside the edit window after the server has them, keep their stamp.
struct Freshness {
  bool dirty = true;
  bool new_stamp = true;
};

Freshness freshness(std::string_view kind, const std::optional<SyncRecordRow>& row, bool created_here,
                    std::optional<std::int64_t> created_ms, std::int64_t now) {
  Freshness out;
  if (!stamps_only_when_fresh(kind)) return out;
  out.dirty = created_here;
  if (row && row->server_seq && created_here) {
    const std::int64_t since = created_ms ? std::max<std::int64_t>(now - std::max<std::int64_t>(*created_ms, 0), 0) : 0;
    out.dirty = !created_ms || since <= kEditWindowMs;
  }
  out.new_stamp = !(row && !out.dirty);
  return out;
}

// Writes the changed record over its stored row; answers whether it goes out.
Result<bool> write_captured(db::Connection& conn, std::string_view parent, const std::string& id,
                            const std::optional<SyncRecordRow>& row, Encoded encoded, std::int64_t now) {
  const auto& env = encoded.captured.envelope;
  const std::string kind(vorbellix_sync::kind_name(env.kind));
  const bool created_here = row ? row->created_here : true;
  const std::optional<std::int64_t> created_ms =
      (row && row->created_ms) ? row->created_ms : encoded.captured.created_ms;
  const Freshness fresh = freshness(kind, row, created_here, created_ms, now);
  std::string hlc = row ? row->hlc : std::string();
  if (fresh.new_stamp) hlc = stamp_text(VX_TRY(next_hlc(conn, now)));

  SyncRecordRow out = new_record_row(id, kind, std::move(hlc));
  out.scope = std::string(vorbellix_sync::scope_name(env.scope));
  out.key = env.key;
  out.parent = std::string(parent);
  out.plaintext = std::move(encoded.plaintext);
  out.plain_hash = std::move(encoded.hash);
  out.dirty = fresh.dirty;
  out.created_here = created_here;
  out.created_ms = created_ms;
  if (row) out.server_seq = row->server_seq;
  VX_TRY(insert_record(conn, out));
  return fresh.dirty;
}

// The stored rows no captured record matched become tombstones; answers how many.
Result<std::size_t> tombstone_unmatched(db::Connection& conn, const StoredRows& stored, std::int64_t now) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < stored.rows.size(); ++i) {
    if (stored.taken[i]) continue;
    SyncRecordRow row = stored.rows[i];
    if (row.deleted || row.opaque || row.pending || row.kind == "pref") continue;
    row.hlc = stamp_text(VX_TRY(next_hlc(conn, now)));
    row.deleted = true;
    row.dirty = true;
    row.opaque = false;
    row.pending = false;
    row.plaintext.reset();
    row.plain_hash.reset();
    row.tombstoned_at = tombstone_time_text(now);
    VX_TRY(insert_record(conn, row));
    ++count;
  }
  return count;
}

}  // namespace

Result<std::size_t> store_records(db::Connection& conn, SyncStore& store, std::string_view parent,
                                  const std::vector<CapturedRecord>& records) {
  const std::int64_t now = store.now_ms();
  StoredRows stored;
  stored.rows = VX_TRY(records_by_parent(conn, parent));
  stored.taken.assign(stored.rows.size(), false);
  std::unordered_set<std::string> handled;
  std::size_t count = 0;

  for (const CapturedRecord& captured : records) {
    const auto& env = captured.envelope;
    auto id = vorbellix_sync::derive_record_id(store.id_namespace(), env);
    if (!id) {
      core::log::warn(kLogTarget, "sync: a {} record is left out: {}", vorbellix_sync::kind_name(env.kind),
                      id.error().message());
      continue;
    }
    if (!handled.insert(*id).second) continue;
    std::optional<SyncRecordRow> row = stored.take(*id);
    if (!row) row = VX_TRY(load_record(conn, *id));
    if (row && row->opaque) continue;
    std::optional<Encoded> encoded = VX_TRY(encode_changed(captured, row));
    if (!encoded) continue;
    if (VX_TRY(write_captured(conn, parent, *id, row, std::move(*encoded), now))) ++count;
  }
  return count + VX_TRY(tombstone_unmatched(conn, stored, now));
}

Result<std::size_t> write_queue(SyncStore& store) {
  auto taken = store.changes().take();
  if (!taken) return std::unexpected(SyncStoreError::unavailable());
  if (taken->empty()) return 0;
  // The connection lock and the transaction end inside; the queue is touched again only after.
  auto written = [&]() -> Result<std::size_t> {
    auto conn = store.connection().lock();
    if (!conn) return std::unexpected(SyncStoreError::unavailable());
    auto tx = VX_TRY_AS(db::Transaction::begin(**conn, db::Transaction::Mode::Deferred), SyncStoreError::from_db);
    std::size_t count = 0;
    for (const CapturedChange& change : *taken) count += VX_TRY(store_records(**conn, store, change.key, change.records));
    VX_TRY_AS(tx.commit(), SyncStoreError::from_db);
    return count;
  }();
  if (!written) store.changes().put_back(std::move(*taken));
  return written;
}

}  // namespace vorbellix::sync::capture
