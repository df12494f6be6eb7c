/*
 * Brings a page of records pulled from the sync server into the local stores. apply_pull_page
 * first sorts the page in one transaction, where each record is kept, dropped, stored opaque or
 * queued as an item. The queued items are then applied to the settings and the data stores, their
 * sync rows are written in a second transaction, and rows left pending are tried again. Each stage
 * takes the store's connection lock for itself, so none may be called with that lock held.
 * ApplyContext locks the settings, history and meetings on first use and keeps those guards until
 * release.
 */
#include "sync/apply/apply.hpp"

#include <limits>
#include <system_error>

#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/try.hpp"
#include "db/transaction.hpp"
#include "settings/store.hpp"
#include "sync/select.hpp"
#include "vorbellix_sync/crypto/seal.hpp"
#include "vorbellix_sync/ids.hpp"

namespace vorbellix::sync::apply {

namespace {

using core::json::Json;
using vorbellix_sync::RecordKind;

SyncStoreError apply_core_error(vorbellix_sync::SyncError e) { return SyncStoreError::from_core(std::move(e)); }

// The parent of an applied live row.
std::string parent_of(RecordKind kind, const vorbellix_sync::Envelope& env) {
  switch (kind) {
    case RecordKind::Dictation:
    case RecordKind::Note:
    case RecordKind::Meeting:
    // These kinds are their own parent. Rows under a meeting get "meeting:" plus its id, and the
    // cascade in write_applied_rows finds them by the meeting's key, so the two spellings must
    // agree.
    case RecordKind::Project: return env.key;
    case RecordKind::MeetingNotes:
    case RecordKind::MeetingSummary:
    case RecordKind::MeetingTranscript:
    case RecordKind::Todo:
    case RecordKind::Chat: break;
    // Kinds not named above count as settings, so a new kind with a parent of its own needs a case
    // here.
    default: return std::string(capture::kSettingsParent);
  }
  auto data = vorbellix_sync::parse_json_object(env.data);
  // Unreadable data, a missing member and a member that is not a string all read as absent.
  auto text_member = [&](const char* name) -> std::optional<std::string> {
    if (!data) return std::nullopt;
    auto it = data->find(name);
    if (it == data->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (kind != RecordKind::Chat) return "meeting:" + text_member("meeting_id").value_or("");
  // A meeting wins over a project: data with only project_id "p1" gives "project:p1", data with
  // both ids gives the meeting, and data with neither gives the hub.
  if (auto m = text_member("meeting_id")) return "meeting:" + *m;
  if (auto p = text_member("project_id")) return "project:" + *p;
  return "chat:hub";
}

// Any failure gives nothing, and the caller then leaves the creation time it already has.
std::optional<std::int64_t> created_at_ms(const vorbellix_sync::Envelope& env) {
  auto data = vorbellix_sync::parse_json_object(env.data);
  if (!data) return std::nullopt;
  auto it = data->find("created_at");
  if (it == data->end() || !it->is_string()) return std::nullopt;
  auto parsed = core::rfc3339::parse(it->get<std::string>());
  if (!parsed) return std::nullopt;
  return core::rfc3339::unix_ms(parsed->instant);
}

// The pending row as an item again; nothing for rows that cannot be one.
std::optional<ApplyItem> pending_item(const SyncRecordRow& row) {
  // A tombstone has nothing to apply again, and without the plaintext there is no envelope to
  // rebuild.
  if (row.deleted || !row.plaintext) return std::nullopt;
  auto env = vorbellix_sync::parse_envelope(*row.plaintext);
  if (!env) return std::nullopt;
  ApplyItem item;
  item.seq = row.server_seq;
  // The row is its own stored copy, so that rewriting it after a successful retry carries over its
  // creation fields.
  item.stored = row;
  item.record_id = row.record_id;
  item.hlc = row.hlc;
  item.plaintext = row.plaintext;
  item.kind = env->kind;
  item.envelope = std::move(*env);
  return item;
}

Result<std::size_t> count_pending(SyncStore& store) {
  auto conn = store.connection().lock();
  if (!conn) return std::unexpected(SyncStoreError::unavailable());
  auto rows = VX_TRY_AS(engine::select_records(**conn, engine::kPendingClause), SyncStoreError::from_db);
  return rows.size();
}

}  // namespace

// ---- context ----------------------------------------------------------------------------------------

settings::Settings ApplyContext::settings() {
  // The guard is kept after the first call, so later reads and writes through this context work on
  // one value that no other holder of the lock can change in between. A failed lock caches
  // nothing: the defaults are returned and the next call tries again.
  if (!settings_) {
    auto g = sources_.settings.lock();
    if (!g) return settings::default_settings();
    settings_.emplace(std::move(*g));
  }
  return **settings_;
}

std::expected<void, std::string> ApplyContext::set_settings(settings::Settings s) {
  if (!settings_) {
    auto g = sources_.settings.lock();
    if (!g) return std::unexpected(std::string("the settings are unavailable"));
    settings_.emplace(std::move(*g));
  }
  **settings_ = std::move(s);
  // Both callbacks run while the settings guard is held, so they must not take that lock
  // themselves. Saving comes first, so a listener to the event finds the new settings saved.
  if (sources_.save_settings) sources_.save_settings(**settings_);
  if (sources_.emit) sources_.emit("settings://changed", Json{{"section", "all"}});
  return {};
}

history::HistoryDb* ApplyContext::history_db() {
  if (!history_) {
    auto g = sources_.history.lock();
    if (!g) return nullptr;
    history_.emplace(std::move(*g));
  }
  // Null means either that the lock failed or that no database is open in the slot; callers cannot
  // tell which.
  auto& slot = **history_;
  return slot ? &*slot : nullptr;
}

meeting::store::MeetingDb* ApplyContext::meetings_db() {
  if (!meetings_) {
    auto g = meeting::store::db(sources_.meetings);
    if (!g) return nullptr;
    meetings_.emplace(std::move(*g));
  }
  auto& slot = **meetings_;
  return slot ? &*slot : nullptr;
}

void ApplyContext::remove_meeting_dir(std::string_view meeting_id) {
  // The id is normalized before a path is made from it, because the folder is removed with
  // everything in it. A malformed id removes nothing.
  auto id = vorbellix_sync::normalize_id(meeting_id);
  if (!id) return;
  auto dir = meeting::store::meeting_dir(*id);
  if (!dir) return;
  std::error_code ec;
  // The error code is dropped, so a folder that cannot be deleted does not stop the rest of the
  // page.
  std::filesystem::remove_all(*dir, ec);
}

// After this the next accessor locks again and sees whatever others changed meanwhile.
void ApplyContext::release() {
  settings_.reset();
  history_.reset();
  meetings_.reset();
}

// ---- triage -----------------------------------------------------------------------------------------

std::optional<std::int64_t> stored_seq(std::uint64_t seq) {
  // Sequences are held as signed 64-bit numbers. 9223372036854775807 still fits; one more gives
  // none instead of a negative number.
  if (seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(seq);
}

SyncRecordRow opaque_row(const transport::RemoteRecord& record, std::string id, std::optional<std::string> scope,
                         std::int64_t now_ms) {
  SyncRecordRow row = new_record_row(std::move(id), record.kind, record.hlc);
  row.scope = std::move(scope);
  row.deleted = record.deleted;
  row.opaque = true;
  // Nonce and ciphertext share one blob, nonce first, so whoever opens it later must split it at
  // the nonce's length.
  db::Blob sealed(record.nonce.begin(), record.nonce.end());
  sealed.insert(sealed.end(), record.ciphertext.begin(), record.ciphertext.end());
  row.envelope = std::move(sealed);
  row.server_seq = stored_seq(record.seq);
  // The time of the tombstone is this device's clock, not the sender's.
  if (record.deleted) row.tombstoned_at = capture::tombstone_time_text(now_ms);
  return row;
}

Status advance_hlc(db::Connection& conn, std::string_view incoming_hlc) {
  const auto in = VX_TRY_AS(vorbellix_sync::parse_hlc(incoming_hlc), apply_core_error);
  const auto local = VX_TRY(capture::device_clock(conn));
  // Compares time, then counter, and ignores the node. With the local clock at (1000, 4), an
  // incoming (1000, 5) moves it on, while (999, 9) or (1000, 4) changes nothing.
  if (std::pair(in.ms, in.counter) <= std::pair(local.ms, local.counter)) return {};
  // Only time and counter are taken over; the node stays this device's own, or its later stamps
  // would carry another device's identity.
  const auto text = VX_TRY_AS(vorbellix_sync::format_hlc({in.ms, in.counter, local.node}), apply_core_error);
  return meta_set(conn, "hlc_last", text);
}

namespace {

// One incoming record's seal, opened: its envelope (none for a tombstone), or why it is set aside.
struct Unsealed {
  // Open without an envelope means a tombstone whose seal was verified.
  enum class Kind : std::uint8_t { Open, Unsupported, Dropped } kind = Kind::Open;
  std::optional<vorbellix_sync::Envelope> envelope;
};

Unsealed unseal(SyncStore& store, const vorbellix_sync::SyncKeys& keys, const vorbellix_sync::RecordHeader& header,
                const transport::RemoteRecord& rec, core::log::LineBudget& lines, PullPageOutcome& out) {
  if (rec.deleted) {
    // A deletion has no content to read, but its seal must still verify before it may remove
    // anything here.
    if (!vorbellix_sync::open_tombstone(store.enc_key(), header, rec.nonce, rec.ciphertext)) {
      lines.write("sync: a {} tombstone whose seal does not verify is dropped", rec.kind);
      ++out.dropped;
      // unopened counts the part of dropped that failed at the seal; the other drops raise dropped
      // alone.
      ++out.unopened;
      return {Unsealed::Kind::Dropped, std::nullopt};
    }
    return {};
  }
  auto opened = vorbellix_sync::open_record(keys, header, rec.nonce, rec.ciphertext);
  if (!opened) {
    // A newer format is not an error: the caller keeps the record sealed instead of losing it.
    if (opened.error().kind == vorbellix_sync::SyncError::Kind::UnsupportedVersion) return {Unsealed::Kind::Unsupported, std::nullopt};
    lines.write("sync: a {} record that does not open is dropped: {}", rec.kind, opened.error().message());
    ++out.dropped;
    ++out.unopened;
    return {Unsealed::Kind::Dropped, std::nullopt};
  }
  return {Unsealed::Kind::Open, std::move(*opened)};
}

// Where one incoming record goes inside the page's transaction: counted as kept or dropped, stored
// as opaque, or queued in `items` for the apply phase.
class IncomingSort {
 public:
  // Made for one record and run once, since run fills id_ and stored_ for the steps after it.
  IncomingSort(db::Connection& conn, SyncStore& store, const transport::RemoteRecord& rec, core::log::LineBudget& lines,
               PullPageOutcome& out, std::vector<ApplyItem>& items)
      : conn_(conn), store_(store), rec_(rec), lines_(lines), out_(out), items_(items) {}

  Status run(const vorbellix_sync::SyncKeys& keys) {
    auto id = vorbellix_sync::normalize_id(rec_.record_id);
    if (!id || !vorbellix_sync::parse_hlc(rec_.hlc)) {
      ++out_.dropped;
      return {};
    }
    id_ = std::move(*id);
    stored_ = VX_TRY(load_record(conn_, id_));
    // Compares the HLC texts, so it relies on their format sorting in clock order. It comes before
    // any decryption, so a page pulled twice costs little more than the lookups.
    if (stored_ && rec_.hlc.compare(stored_->hlc) <= 0) return keep_stored();
    if (stored_) stored_scope_ = stored_->scope;
    const auto kind = vorbellix_sync::parse_record_kind(rec_.kind);
    // A kind unknown here is kept sealed. Its scope is out of reach inside the seal, so the scope
    // of the copy already held is used, if there is one.
    if (!kind) return store_opaque(stored_scope_);
    if (rec_.key_version != store_.key_version()) {
      lines_.write("sync: a record under key version {} is skipped", rec_.key_version);
      ++out_.dropped;
      return {};
    }
    const vorbellix_sync::RecordHeader header{id_, *kind, rec_.hlc, rec_.key_version, rec_.deleted};
    Unsealed unsealed = unseal(store_, keys, header, rec_, lines_, out_);
    if (unsealed.kind == Unsealed::Kind::Dropped) return {};
    if (unsealed.kind == Unsealed::Kind::Unsupported) return store_opaque(stored_scope_);
    // Reached only once the seal has opened, so a time stamp that was never verified cannot push
    // this device's clock forward.
    VX_TRY(advance_hlc(conn_, rec_.hlc));
    return settle(*kind, unsealed.envelope);
  }

 private:
  // Not newer than the copy held: an echo of this device's own write takes the server's sequence.
  Status keep_stored() {
    // All three conditions matter: the same stamp, no sequence yet and no local change waiting.
    // Any other row is left untouched and only counted.
    if (rec_.hlc == stored_->hlc && !stored_->server_seq && !stored_->dirty) {
      SyncRecordRow echoed = *stored_;
      echoed.server_seq = stored_seq(rec_.seq);
      VX_TRY(insert_record(conn_, echoed));
    }
    ++out_.kept;
    return {};
  }

  Status store_opaque(std::optional<std::string> scope) {
    VX_TRY(insert_record(conn_, opaque_row(rec_, id_, std::move(scope), store_.now_ms())));
    ++out_.opaque;
    return {};
  }

  // The incoming copy against the local one: applied, kept local, or held opaque when not for here.
  Status settle(vorbellix_sync::RecordKind kind, std::optional<vorbellix_sync::Envelope>& envelope) {
    const vorbellix_sync::LocalCopy local = stored_ ? vorbellix_sync::LocalCopy{stored_->hlc, stored_->opaque}
                                                    : vorbellix_sync::LocalCopy{};
    // A null local copy says that nothing is held here, a null envelope that the record is a
    // tombstone.
    auto decision = vorbellix_sync::decide_incoming(store_.platform(), stored_ ? &local : nullptr, rec_.hlc,
                                                    envelope ? &*envelope : nullptr);
    if (!decision) {
      lines_.write("sync: a {} record is refused: {}", rec_.kind, decision.error().message());
      ++out_.dropped;
      return {};
    }
    switch (*decision) {
      case vorbellix_sync::Decision::Apply: return queue_apply(kind, envelope);
      case vorbellix_sync::Decision::KeepLocal: ++out_.kept; return {};
      // Stored sealed under the scope read from the envelope; a tombstone has none and keeps the
      // scope of the held copy.
      case vorbellix_sync::Decision::NotHere:
        return store_opaque(envelope ? std::optional<std::string>(vorbellix_sync::scope_name(envelope->scope))
                                     : stored_scope_);
    }
    return {};
  }

  Status queue_apply(vorbellix_sync::RecordKind kind, std::optional<vorbellix_sync::Envelope>& envelope) {
    ApplyItem item;
    item.seq = stored_seq(rec_.seq);
    // The held row travels with the item, because write_applied_rows builds a fresh row and copies
    // the old fields from here.
    item.stored = stored_;
    item.record_id = id_;
    item.hlc = rec_.hlc;
    item.kind = kind;
    // From here on an item without an envelope means a deletion.
    if (envelope) {
      // Encoded before the next line moves the envelope away.
      item.plaintext = VX_TRY(capture::encode_envelope(capture::CapturedRecord{std::nullopt, *envelope}));
      item.envelope = std::move(envelope);
    }
    items_.push_back(std::move(item));
    return {};
  }

  db::Connection& conn_;
  SyncStore& store_;
  const transport::RemoteRecord& rec_;
  core::log::LineBudget& lines_;
  PullPageOutcome& out_;
  std::vector<ApplyItem>& items_;
  std::string id_;
  std::optional<SyncRecordRow> stored_;
  std::optional<std::string> stored_scope_;
};

Status sort_incoming(db::Connection& conn, SyncStore& store, const vorbellix_sync::SyncKeys& keys,
                     const transport::RemoteRecord& rec, core::log::LineBudget& lines, PullPageOutcome& out,
                     std::vector<ApplyItem>& items) {
  return IncomingSort(conn, store, rec, lines, out, items).run(keys);
}

}  // namespace

Result<PullPageOutcome> apply_pull_page(SyncStore& store, const std::vector<transport::RemoteRecord>& records,
                                        ApplyContext& ctx, core::log::LineBudget* lines) {
  std::optional<core::log::LineBudget> own;
  // When the caller gives no budget, a local one with the largest possible limit is used, so no
  // line is held back.
  if (!lines) lines = &own.emplace(core::log::Level::Warn, kLogTarget, std::numeric_limits<std::size_t>::max());
  PullPageOutcome out;
  std::vector<ApplyItem> items;
  {
    // The guard lives only in this block, because the stages after it lock the connection again.
    auto conn_guard = store.connection().lock();
    if (!conn_guard) return std::unexpected(SyncStoreError::unavailable());
    db::Connection& conn = **conn_guard;
    auto tx = VX_TRY_AS(db::Transaction::begin(conn, db::Transaction::Mode::Deferred), SyncStoreError::from_db);
    const vorbellix_sync::SyncKeys keys{store.enc_key(), store.id_namespace()};
    // A record that is dropped still returns success. Only a store error leaves the loop, and it
    // does so before the commit.
    for (const transport::RemoteRecord& rec : records) VX_TRY(sort_incoming(conn, store, keys, rec, *lines, out, items));
    VX_TRY_AS(tx.commit(), SyncStoreError::from_db);
  }
  // Counts what was queued, before it is known which items stay pending.
  out.applied = items.size();
  out.settings_changed = VX_TRY(apply_record(store, items, ctx));
  // Written after the apply phase, whose result in item.applied decides between a hash and the
  // pending flag. If the process stops in between, the stored HLC is still the old one, so the
  // record is taken as new when pulled again.
  VX_TRY(write_applied_rows(store, items));
  // Runs after this page is written, since it may have brought what an older pending row was
  // waiting for.
  out.settings_changed |= VX_TRY(retry_pending(store, ctx));
  out.pending = VX_TRY(count_pending(store));
  return out;
}

// ---- after the apply phase --------------------------------------------------------------------------

Result<bool> apply_record(SyncStore& store, std::vector<ApplyItem>& items, ApplyContext& ctx) {
  bool changed = false;
  bool any_settings = false;
  // Settings are applied in one call over the whole list and before the other rows; a page without
  // any skips that call.
  for (const ApplyItem& item : items) any_settings |= is_settings_kind(item.kind);
  if (any_settings) changed = VX_TRY(apply_settings(items, store, ctx));
  VX_TRY(apply_rows(items, store, ctx));
  return changed;
}

Status write_applied_rows(SyncStore& store, const std::vector<ApplyItem>& items) {
  const std::int64_t now = store.now_ms();
  auto conn_guard = store.connection().lock();
  if (!conn_guard) return std::unexpected(SyncStoreError::unavailable());
  db::Connection& conn = **conn_guard;
  auto tx = VX_TRY_AS(db::Transaction::begin(conn, db::Transaction::Mode::Deferred), SyncStoreError::from_db);
  for (const ApplyItem& item : items) {
    SyncRecordRow row = new_record_row(item.record_id, std::string(vorbellix_sync::kind_name(item.kind)), item.hlc);
    // An item without a usable sequence keeps the one already stored.
    row.server_seq = item.seq ? item.seq : (item.stored ? item.stored->server_seq : std::nullopt);
    if (item.stored) {
      row.created_ms = item.stored->created_ms;
      row.created_here = item.stored->created_here;
    }
    if (item.envelope) {
      const auto& env = *item.envelope;
      row.scope = std::string(vorbellix_sync::scope_name(env.scope));
      row.key = env.key;
      row.parent = parent_of(item.kind, env);
      row.plaintext = item.plaintext;
      // For these two kinds the creation time in the data replaces the one carried over from the
      // stored row.
      if (item.kind == RecordKind::Dictation || item.kind == RecordKind::Chat)
        if (auto ms = created_at_ms(env)) row.created_ms = ms;
      if (item.applied) {
        row.plain_hash = db::Blob(item.applied->begin(), item.applied->end());
      } else {
        // The plaintext set above stays in the row, which is what lets retry_pending rebuild the
        // item later.
        row.pending = true;
      }
    } else {
      // A tombstone brings no scope, key or parent, so they come from the held copy. Without one
      // they stay unset.
      if (item.stored) {
        row.scope = item.stored->scope;
        row.key = item.stored->key;
        row.parent = item.stored->parent;
      }
      row.deleted = true;
      row.tombstoned_at = capture::tombstone_time_text(now);
    }
    VX_TRY(insert_record(conn, row));

    const bool cascades = item.kind == RecordKind::Meeting || item.kind == RecordKind::Project;
    if (!item.envelope && cascades && item.stored && item.stored->key) {
      // The rows under a deleted meeting or project went with it on the other device too: they are
      // marked gone here without being pushed.
      for (SyncRecordRow child : VX_TRY(records_by_parent(conn, *item.stored->key))) {
        // A meeting or project is its own parent, so its row is among the results and must be
        // skipped. Dirty children are left alone, because they hold a local change not yet pushed.
        if (child.record_id == item.record_id || child.deleted || child.dirty) continue;
        child.deleted = true;
        // With the flag cleared and the content gone, the child is no longer a candidate for a
        // retry.
        child.pending = false;
        child.plaintext.reset();
        child.plain_hash.reset();
        child.tombstoned_at = capture::tombstone_time_text(now);
        VX_TRY(insert_record(conn, child));
      }
    }
  }
  VX_TRY_AS(tx.commit(), SyncStoreError::from_db);
  return {};
}

Result<bool> retry_pending(SyncStore& store, ApplyContext& ctx) {
  bool changed = false;
  // An item applied in one pass can unblock another in the next. Three rows that each wait for the
  // one before, tried in the wrong order, need all three passes.
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<SyncRecordRow> rows;
    {
      auto conn = store.connection().lock();
      if (!conn) return std::unexpected(SyncStoreError::unavailable());
      rows = VX_TRY_AS(engine::select_records(**conn, engine::kPendingClause), SyncStoreError::from_db);
    }
    std::vector<ApplyItem> items;
    for (const SyncRecordRow& row : rows)
      if (auto item = pending_item(row)) items.push_back(std::move(*item));
    if (items.empty()) break;
    changed |= VX_TRY(apply_record(store, items, ctx));
    // Items that failed again are already stored as pending, so only the applied ones are
    // rewritten.
    std::erase_if(items, [](const ApplyItem& i) { return !i.applied; });
    // Nothing was applied, so another pass over the same rows would gain nothing.
    if (items.empty()) break;
    VX_TRY(write_applied_rows(store, items));
  }
  return changed;
}

std::optional<std::string> item_id(const ApplyItem& item, bool companion) {
  std::optional<std::string> key;
  // A deletion has no envelope, so its key comes from the stored row; with neither there is no id.
  if (item.envelope) key = item.envelope->key;
  else if (item.stored) key = item.stored->key;
  if (!key) return std::nullopt;
  auto at = key->find(':');
  if (at == std::string::npos) return std::nullopt;
  // A companion's id starts after the second colon: key "a:b:c" gives "b:c" normally and "c" for a
  // companion, while "a:b" gives a companion nothing.
  if (companion) {
    at = key->find(':', at + 1);
    if (at == std::string::npos) return std::nullopt;
  }
  return key->substr(at + 1);
}

Result<std::array<std::uint8_t, 32>> plain_hash_of(const capture::CapturedRecord& local,
                                                   std::string_view incoming_plaintext) {
  // Members found only in the incoming text are merged in before hashing, so data this build does
  // not know is covered by the hash too.
  const auto merged = VX_TRY(capture::keep_unknown_members(local, incoming_plaintext));
  const std::string text = VX_TRY(capture::encode_envelope(merged));
  return vorbellix_sync::sha256_digest(vorbellix_sync::as_bytes(text));
}

}  // namespace vorbellix::sync::apply
