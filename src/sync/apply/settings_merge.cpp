// The settings phase: pulled preference groups and settings items folded into the settings as one
// JSON document. Each record changes a copy, which is kept only when the whole document still reads
// as settings; the result is installed once for the batch.
#include <map>

#include "core/log.hpp"
#include "core/try.hpp"
#include "sync/apply/apply.hpp"
#include "vorbellix_sync/items.hpp"
#include "vorbellix_sync/ids.hpp"

namespace vorbellix::sync::apply {

namespace {

using core::json::Json;
using vorbellix_sync::RecordKind;
using vorbellix_sync::SyncError;

// Unchanged still counts as handled: the record goes on to the hash pass at the end of
// apply_settings. NotApplied leaves it out, so its applied hash is not set here.
enum class Step { Changed, Unchanged, NotApplied };

SyncStoreError merge_core_error(SyncError e) { return SyncStoreError::from_core(std::move(e)); }
SyncStoreError merge_json_error(std::string text) { return SyncStoreError::of(SyncStoreError::Kind::Json, std::move(text)); }

Result<Json> merge_read_json(std::string_view text) {
  auto v = core::json::parse(text);
  if (!v) return std::unexpected(merge_json_error(v.error().text));
  return std::move(*v);
}

// The array at a dotted path of objects, or nothing.
Json* list_at(Json& root, std::string_view path) {
  // Walks with find, so a missing member gives null and is not created. For "a.b" the first turn
  // steps into "a"; the second finds no dot, takes the rest, "b", and ends the loop. The pointer
  // aims into root and lasts only as long as that tree is left in place.
  Json* at = &root;
  for (;;) {
    const auto dot = path.find('.');
    const std::string part(path.substr(0, dot));
    if (!at->is_object()) return nullptr;
    auto it = at->find(part);
    if (it == at->end()) return nullptr;
    at = &*it;
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return at->is_array() ? at : nullptr;
}

// Where both are objects the patch merges member by member; anything else replaces.
void merge_objects(Json& into, const Json& patch) {
  if (!into.is_object() || !patch.is_object()) {
    into = patch;
    return;
  }
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    auto found = into.find(it.key());
    // The merge goes down only where both sides hold an object: {"a":{"x":1,"y":2}} patched with
    // {"a":{"x":5}} gives {"a":{"x":5,"y":2}}. Arrays and scalars are overwritten whole.
    if (found != into.end() && found->is_object() && it.value().is_object()) {
      merge_objects(*found, it.value());
    } else {
      into[it.key()] = it.value();
    }
  }
}

// Finds the list entry whose id field equals the record's id, then removes, replaces or appends it
// in work. A companion record can only alter an entry that is already there; it neither creates
// nor deletes one.
Result<Step> item_step(const ApplyItem& item, Json& work) {
  const auto* kind = vorbellix_sync::settings_item_kind(item.kind);
  if (!kind) return Step::NotApplied;
  const bool companion = kind->companion && *kind->companion == item.kind;
  const auto id = item_id(item, companion);
  if (!id) return Step::Unchanged;
  Json* list = list_at(work, kind->list);
  if (!list) return Step::NotApplied;
  const std::string id_field(kind->id_field);
  // The list's size stands for "not found": with three entries, an index still at 3 after the loop
  // makes found false.
  std::size_t index = list->size();
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& e = (*list)[i];
    // Entries that are not objects, or have no string id, are passed over without an error and
    // keep their place in the list.
    if (!e.is_object()) continue;
    auto f = e.find(id_field);
    if (f == e.end() || !f->is_string()) continue;
    // Only the stored side is normalised here; the wanted id is compared just as item_id returned
    // it. The first match ends the search, so a second entry with the same id is left alone.
    const std::string value = kind->id_normalised ? vorbellix_sync::normalize_text(f->get<std::string>()) : f->get<std::string>();
    if (value == *id) {
      index = i;
      break;
    }
  }
  const bool found = index < list->size();
  if (item.deletion()) {
    // Deleting a companion leaves its entry standing, and deleting an entry that is already gone
    // is a success with nothing to do.
    if (companion || !found) return Step::Unchanged;
    list->erase(list->begin() + static_cast<std::ptrdiff_t>(index));
    return Step::Changed;
  }
  if (companion) {
    if (!found) return Step::NotApplied;
    const std::string merged =
        VX_TRY_AS(vorbellix_sync::merge_companion(*item.envelope, core::json::compact((*list)[index])), merge_core_error);
    Json value = VX_TRY(merge_read_json(merged));
    // Comparing before assigning lets a record that alters nothing skip the check of the whole
    // document and, if no other record changes it, the install.
    if (vorbellix_sync::json_equal(value, (*list)[index])) return Step::Unchanged;
    (*list)[index] = std::move(value);
    return Step::Changed;
  }
  // An empty optional tells the merge that there is no local entry, which is different from an
  // entry that is an empty object.
  const std::optional<std::string> local = found ? std::optional<std::string>(core::json::compact((*list)[index])) : std::nullopt;
  const auto merged = VX_TRY_AS(vorbellix_sync::merge_settings_item(*item.envelope, local), merge_core_error);
  if (!merged) return Step::NotApplied;
  Json value = VX_TRY(merge_read_json(*merged));
  if (found) {
    if (vorbellix_sync::json_equal(value, (*list)[index])) return Step::Unchanged;
    (*list)[index] = std::move(value);
  } else {
    // New entries go at the end, so several additions to one list keep the order of the batch.
    list->push_back(std::move(value));
  }
  return Step::Changed;
}

// Checks the record's kind, key, scope and group, then folds its members into work. A failed check
// is an error that ends the batch before anything is installed, unlike NotApplied, which skips one
// record.
Result<Step> pref_step(const ApplyItem& item, Json& work, const Json& base, vorbellix_sync::Platform platform) {
  (void)platform;
  if (item.deletion()) return Step::Unchanged;
  const auto& env = *item.envelope;
  auto fail = [](SyncError::Kind k, std::string detail) { return std::unexpected(merge_core_error(SyncError::make(k, std::move(detail)))); };
  if (env.kind != RecordKind::Pref)
    return fail(SyncError::Kind::InvalidRecord, std::string(vorbellix_sync::kind_name(env.kind)) + " is not a pref");
  const auto key = VX_TRY_AS(vorbellix_sync::parse_pref_key(env.key), merge_core_error);
  if (key.scope != env.scope) return fail(SyncError::Kind::ScopeMismatch, env.key);
  const vorbellix_sync::PrefGroup* group = nullptr;
  for (const auto& g : vorbellix_sync::pref_groups())
    if (g.name == key.group) {
      group = &g;
      break;
    }
  if (!group || group->never_synced) return fail(SyncError::Kind::NoSuchGroup, key.group);
  // A shared group takes only the Global scope. A per-platform group takes Macos or Ios if its own
  // flag for that platform is set, so a Global key for it is a scope mismatch. The test looks at
  // the group, not at the platform of this store.
  if (!group->per_platform) {
    if (key.scope != vorbellix_sync::Scope::Global) return fail(SyncError::Kind::ScopeMismatch, env.key);
  } else {
    const bool fits = (key.scope == vorbellix_sync::Scope::Macos && group->on_macos) ||
                      (key.scope == vorbellix_sync::Scope::Ios && group->on_ios);
    if (!fits) return fail(SyncError::Kind::ScopeMismatch, env.key);
  }
  const Json data = VX_TRY_AS(vorbellix_sync::parse_json_object(env.data), merge_core_error);
  Json patch = Json::object();
  // The data is flat, with dotted paths as member names, and the patch is nested: {"a.b":1}
  // becomes {"a":{"b":1}}. Only paths the group lists are copied, so other members of the data are
  // dropped, and a listed path that is absent leaves the local value as it is.
  for (std::string_view path : group->member_paths()) {
    auto value = data.find(std::string(path));
    if (value == data.end()) continue;
    Json* at = &patch;
    for (;;) {
      const auto dot = path.find('.');
      const std::string part(path.substr(0, dot));
      if (dot == std::string_view::npos) {
        (*at)[part] = *value;
        break;
      }
      Json& next = (*at)[part];
      // Indexing a missing member creates a null, which must become an object before the next turn
      // can index into it. Paths with a common start share that object: "a.b" and "a.c" end up
      // side by side under "a".
      if (!next.is_object()) next = Json::object();
      at = &next;
      path.remove_prefix(dot + 1);
    }
  }
  // Through the canonical writer and back: an integral float arrives as the integer it equals.
  const Json canonical = VX_TRY(merge_read_json(vorbellix_sync::canonical_json(patch)));
  merge_objects(work, canonical);
  return vorbellix_sync::json_equal(work, base) ? Step::Unchanged : Step::Changed;
}

}  // namespace

bool is_settings_kind(RecordKind kind) {
  return kind == RecordKind::Pref || vorbellix_sync::settings_item_kind(kind) != nullptr;
}

// Returns true when new settings were installed. Records are tried one after another against doc,
// so a later record sees what earlier accepted ones changed.
Result<bool> apply_settings(std::vector<ApplyItem>& items, SyncStore& store, ApplyContext& ctx) {
  Json doc;
  try {
    doc = settings::settings_to_json_value(ctx.settings());
  } catch (const std::exception& e) {
    return std::unexpected(merge_json_error(e.what()));
  }
  bool changed = false;
  std::vector<ApplyItem*> merged;
  for (ApplyItem& item : items) {
    if (!is_settings_kind(item.kind)) continue;
    // The step works on a copy, so a record that is refused leaves no trace in doc. The second
    // copy keeps the state before the step, which pref_step needs to tell whether its merge
    // changed anything.
    Json work = doc;
    const Json base = work;
    const Step step = item.kind == RecordKind::Pref ? VX_TRY(pref_step(item, work, base, store.platform()))
                                                    : VX_TRY(item_step(item, work));
    if (step == Step::NotApplied) continue;
    if (step == Step::Changed) {
      auto reads = settings::settings_from_value(work);
      if (!reads) {
        core::log::warn(kLogTarget, "sync: a {} record does not fit: {}", vorbellix_sync::kind_name(item.kind),
                        reads.error().text);
        continue;
      }
      doc = std::move(work);
      changed = true;
    }
    merged.push_back(&item);
  }
  // Read back even when nothing changed, because the capture below needs the typed settings to
  // work out hashes for Unchanged records too.
  auto settings = settings::settings_from_value(doc);
  if (!settings) return std::unexpected(merge_json_error(settings.error().text));
  if (changed) {
    VX_TRY_AS(ctx.set_settings(*settings), [](const auto& why) { return SyncStoreError::of(SyncStoreError::Kind::Settings, why); });
  }
  std::map<std::string, vorbellix_sync::Envelope> records;
  // The records are captured from the merged settings, not taken from the pulled envelopes, so
  // each hash describes what this side now holds. If a key came twice, emplace would keep the
  // first.
  for (auto& env : VX_TRY(capture::settings_records(*settings, store.platform()))) records.emplace(env.key, env);
  for (ApplyItem* item : merged) {
    if (item->deletion()) continue;
    auto it = records.find(item->envelope->key);
    // A record whose key the capture does not produce keeps the applied value it came with.
    if (it == records.end()) continue;
    item->applied = VX_TRY(plain_hash_of(capture::CapturedRecord{std::nullopt, it->second}, *item->plaintext));
  }
  return changed;
}

}  // namespace vorbellix::sync::apply
