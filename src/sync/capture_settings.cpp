// The records of the syncable settings: preference groups, settings items and their companions.
#include "core/log.hpp"
#include "core/try.hpp"
#include "db/transaction.hpp"
#include "sync/capture.hpp"
#include "sync/store.hpp"
#include "vorbellix_sync/items.hpp"

namespace vorbellix::sync::capture {

namespace {

using nlohmann::json;
using vorbellix_sync::Envelope;

// The value at a dotted path of objects, or nothing.
const json* settings_member(const json& root, std::string_view path) {
  // For "a.b" the first pass finds "a" and strips "a.", the second finds "b", sees no further dot
  // and returns it. The result points into root, so root must outlive it.
  const json* at = &root;
  while (true) {
    const auto dot = path.find('.');
    const std::string part(path.substr(0, dot));
    if (!at->is_object()) return nullptr;
    const auto it = at->find(part);
    if (it == at->end()) return nullptr;
    at = &*it;
    if (dot == std::string_view::npos) return at;
    path.remove_prefix(dot + 1);
  }
}

}  // namespace

Result<std::vector<Envelope>> settings_records(const settings::Settings& settings, vorbellix_sync::Platform platform) {
  std::string text;
  try {
    // dump throws on text that is not valid UTF-8, which becomes a Json error here instead of an
    // exception leaving the function.
    text = settings::settings_to_json_value(settings).dump();
  } catch (const json::exception& e) {
    return std::unexpected(SyncStoreError::of(SyncStoreError::Kind::Json, e.what()));
  }
  const json tree = VX_TRY_AS(vorbellix_sync::parse_json_object(text), SyncStoreError::from_core);

  std::vector<Envelope> out;
  for (const auto& group : vorbellix_sync::pref_groups()) {
    if (group.never_synced || !group.on(platform)) continue;
    json data = json::object();
    bool complete = true;
    for (auto path : group.member_paths()) {
      const json* v = settings_member(tree, path);
      if (!v) {
        // A group goes out whole or not at all. Leaving it out doesn't delete it elsewhere, since
        // store_records never turns "pref" rows into tombstones.
        complete = false;
        break;
      }
      // The full dotted path is the member name, so "a.b" stays one flat member and is not nested.
      data[std::string(path)] = *v;
    }
    if (!complete) continue;
    const auto scope = group.per_platform ? vorbellix_sync::own_scope(platform) : vorbellix_sync::Scope::Global;
    out.push_back(Envelope{"pref:" + std::string(vorbellix_sync::scope_name(scope)) + ":" + std::string(group.name),
                           vorbellix_sync::RecordKind::Pref, scope, vorbellix_sync::canonical_json(data)});
  }
  for (const auto& kind : vorbellix_sync::settings_item_kinds()) {
    const json* list = settings_member(tree, kind.list);
    // A list without items yields no records, so store_records turns its stored items into
    // tombstones, except opaque or pending ones.
    if (!list || !list->is_array() || list->empty()) continue;
    for (const json& item : *list) {
      auto records = vorbellix_sync::item_records(kind, item, platform);
      if (!records) {
        core::log::warn(kLogTarget, "sync: an item of {} is left out: {}", kind.list, records.error().message());
        continue;
      }
      out.push_back(std::move(records->item));
      if (records->companion) out.push_back(std::move(*records->companion));
    }
  }
  return out;
}

// Passes the complete set of settings records at once, because store_records takes any stored item
// missing from it as deleted. The records are built before the connection lock is taken, which
// keeps the locked part short.
Result<std::size_t> record_settings(SyncStore& store, const settings::Settings& settings) {
  const auto envelopes = VX_TRY(settings_records(settings, store.platform()));
  std::vector<CapturedRecord> records;
  records.reserve(envelopes.size());
  // Settings have no creation time; only dictation and chat records are held to the edit window
  // that would need one.
  for (const auto& env : envelopes) records.push_back(CapturedRecord{std::nullopt, env});
  auto conn = store.connection().lock();
  if (!conn) return std::unexpected(SyncStoreError::unavailable());
  // Declared after conn, so on every return the transaction ends before the connection lock is
  // released.
  auto tx = VX_TRY_AS(db::Transaction::begin(**conn, db::Transaction::Mode::Deferred), SyncStoreError::from_db);
  const std::size_t count = VX_TRY(store_records(**conn, store, kSettingsParent, records));
  VX_TRY_AS(tx.commit(), SyncStoreError::from_db);
  return count;
}

void record_settings_change(core::Guarded<std::shared_ptr<SyncStore>>& current, const settings::Settings& snapshot) {
  if (!snapshot.sync.enabled) return;
  const StoreHandle store = current_store(current);
  if (!store) return;
  auto count = record_settings(*store, snapshot);
  if (!count) {
    core::log::warn(kLogTarget, "sync: could not record a settings change: {}", count.error().message());
    return;
  }
  // The connection lock is free again by now. An unchanged snapshot counts 0 and starts no sync
  // cycle.
  if (*count > 0) wake_engine(store->changes());
}

}  // namespace vorbellix::sync::capture
