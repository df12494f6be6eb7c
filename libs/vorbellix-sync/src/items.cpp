/*
 * Splits settings items into sync records and merges incoming records back into them. A table
 * describes the item kinds: their list, id field and the fields that belong to one platform. Those
 * fields travel in a companion record, while the rest goes into a Global record shared by all
 * platforms. item_records does the splitting; merge_settings_item and merge_companion put the two
 * halves back, each leaving the other's fields as the device has them.
 */
#include "vorbellix_sync/items.hpp"

#include <array>

#include "vorbellix_sync/ids.hpp"

namespace vorbellix_sync {

namespace {

using K = SyncError::Kind;

constexpr std::string_view kModeFields[] = {"id",       "name",               "match", "polish_prompt_id",
                                            "language", "injection_strategy", "polish"};
// Fields that differ between platforms. They are kept out of the shared record and are the only
// ones merge_companion writes.
constexpr std::string_view kModeCompanion[] = {"match", "injection_strategy"};
constexpr std::string_view kSnippetFields[] = {"id", "trigger", "body", "hotkey"};
constexpr std::string_view kHotkeyCompanion[] = {"hotkey"};
constexpr std::string_view kTransformFields[] = {"id",    "name",   "description", "kind",    "system",
                                                 "steps", "model",  "hotkey",      "builtin", "needs_spoken_code"};
constexpr std::string_view kTermFields[] = {"term", "variants"};
constexpr std::string_view kReplacementFields[] = {"from", "to"};

// The default texts are parsed without error handling at each use, so they must be valid JSON.
// They should cover every companion field, since a field with no default is left out when the item
// lacks it.
const std::array<SettingsItemKind, 5> kItemKinds{{
    {RecordKind::Mode, "modes", "id", kModeFields, RecordKind::ModePlatform, kModeCompanion, true,
     R"({"injection_strategy":null,"match":{"type":"bundle_id","values":[]}})", false},
    {RecordKind::Snippet, "snippets.items", "id", kSnippetFields, RecordKind::SnippetPlatform, kHotkeyCompanion, true,
     R"({"hotkey":null})", false},
    {RecordKind::Transform, "transforms.items", "id", kTransformFields, RecordKind::TransformPlatform,
     kHotkeyCompanion, true, R"({"hotkey":null})", false},
    {RecordKind::Term, "dictionary.terms", "term", kTermFields, std::nullopt, {}, false, "{}", true},
    {RecordKind::Replacement, "dictionary.replacements", "from", kReplacementFields, std::nullopt, {}, false, "{}",
     true},
}};

bool is_companion_field(const SettingsItemKind& k, const std::string& name) {
  for (auto f : k.companion_fields)
    if (f == name) return true;
  return false;
}

nlohmann::json companion_default(const SettingsItemKind& k) { return nlohmann::json::parse(k.companion_default); }

bool builtin_transform(const SettingsItemKind& k, const nlohmann::json& data) {
  if (k.kind != RecordKind::Transform) return false;
  auto it = data.find("builtin");
  return it != data.end() && json_equal(*it, nlohmann::json(true));
}

}  // namespace

std::span<const SettingsItemKind> settings_item_kinds() { return kItemKinds; }

// Finds the row by item kind or by companion kind, so callers must check which of the two matched.
const SettingsItemKind* settings_item_kind(RecordKind kind) {
  for (const auto& k : kItemKinds)
    if (k.kind == kind || (k.companion && *k.companion == kind)) return &k;
  return nullptr;
}

// The key is built from the id, normalised for kinds that ask for it, while data keeps the typed
// spelling. There, "Foo  Bar" and "foo bar" share a key and so count as one record.
Result<ItemRecords> item_records(const SettingsItemKind& k, const nlohmann::json& item, Platform platform) {
  const std::string list(k.list), id_field(k.id_field);
  auto id_it = item.is_object() ? item.find(id_field) : item.end();
  if (!item.is_object() || id_it == item.end() || !id_it->is_string())
    return fail(K::MissingField, list + "[]." + id_field);
  std::string id = id_it->get<std::string>();
  if (k.id_normalised) id = normalize_text(id);
  // An id that is empty or only ASCII white space would give a key that identifies nothing.
  bool blank = true;
  for (char c : id)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') blank = false;
  if (blank) return fail(K::InvalidRecord, "an item of " + list + " has an empty id");

  nlohmann::json data = nlohmann::json::object();
  if (builtin_transform(k, item)) {
    // A built-in transform sends only its id, marker and chosen model, so the receiving device
    // keeps its own wording for the rest.
    for (const char* m : {"id", "builtin", "model"})
      if (auto it = item.find(m); it != item.end()) data[m] = *it;
  } else {
    // Fields that the table does not list are copied as well, so unknown ones survive the trip.
    for (auto it = item.begin(); it != item.end(); ++it)
      if (!is_companion_field(k, it.key())) data[it.key()] = it.value();
  }
  ItemRecords out;
  out.item.key = std::string(kind_name(k.kind)) + ":" + id;
  out.item.kind = k.kind;
  out.item.scope = Scope::Global;
  out.item.data = canonical_json(data);
  if (k.companion && platform == Platform::Macos && k.companion_on_macos) {
    const Scope scope = own_scope(platform);
    nlohmann::json c = nlohmann::json::object();
    c["id"] = id;
    const auto defaults = companion_default(k);
    // A missing field is written with its default: a snippet without a hotkey yields a companion
    // whose hotkey is null, which clears the field where it is merged.
    for (auto f : k.companion_fields) {
      const std::string field(f);
      if (auto it = item.find(field); it != item.end()) {
        c[field] = *it;
      } else if (auto d = defaults.find(field); d != defaults.end()) {
        c[field] = *d;
      }
    }
    Envelope comp;
    comp.key = std::string(kind_name(*k.companion)) + ":" + std::string(scope_name(scope)) + ":" + id;
    comp.kind = *k.companion;
    comp.scope = scope;
    comp.data = canonical_json(c);
    out.companion = std::move(comp);
  }
  return out;
}

// Returns the item to store, or an empty optional when there is nothing to store. The incoming
// record replaces the shared part entirely, so a shared field it lacks disappears from the local
// item.
Result<std::optional<std::string>> merge_settings_item(const Envelope& incoming,
                                                       const std::optional<std::string>& local_item) {
  const SettingsItemKind* k = settings_item_kind(incoming.kind);
  // The lookup also accepts companion kinds, which belong to merge_companion and are refused here.
  if (!k || k->kind != incoming.kind)
    return fail(K::InvalidRecord, std::string(kind_name(incoming.kind)) + " is not an item kind");
  const auto data = VXS_TRY(parse_json_object(incoming.data));
  std::optional<nlohmann::json> local;
  if (local_item) local = VXS_TRY(parse_json_object(*local_item));
  if (builtin_transform(*k, data)) {
    // A built-in transform this device does not have cannot be rebuilt from the few fields sent.
    if (!local) return std::optional<std::string>();
    nlohmann::json out = *local;
    // Only the model is taken over; if the record has none, the local choice stays.
    if (auto m = data.find("model"); m != data.end()) out["model"] = *m;
    return std::optional<std::string>(canonical_json(out));
  }
  nlohmann::json out = nlohmann::json::object();
  for (auto it = data.begin(); it != data.end(); ++it)
    if (!is_companion_field(*k, it.key())) out[it.key()] = it.value();
  const auto defaults = companion_default(*k);
  for (auto f : k->companion_fields) {
    const std::string field(f);
    // The local value wins, then the default. Companion fields found in the shared record were
    // skipped above, so another platform's hotkey cannot get in this way.
    if (local && local->contains(field)) {
      out[field] = (*local)[field];
    } else if (auto d = defaults.find(field); d != defaults.end()) {
      out[field] = *d;
    }
  }
  return std::optional<std::string>(canonical_json(out));
}

// Needs an existing local item, since a companion holds too little to create one.
Result<std::string> merge_companion(const Envelope& companion, std::string_view local_item) {
  const SettingsItemKind* k = settings_item_kind(companion.kind);
  if (!k || !k->companion || *k->companion != companion.kind)
    return fail(K::InvalidRecord, std::string(kind_name(companion.kind)) + " is not a companion");
  const auto data = VXS_TRY(parse_json_object(companion.data));
  auto item = VXS_TRY(parse_json_object(local_item));
  const auto cid = data.find("id");
  const auto iid = item.find("id");
  // Two missing ids count as a match; an id on only one side does not.
  const bool same = (cid == data.end()) ? iid == item.end() : (iid != item.end() && json_equal(*cid, *iid));
  if (!same) return fail(K::IdentityMismatch, "the companion is for another item");
  for (auto f : k->companion_fields) {
    const std::string field(f);
    // A field absent from the companion leaves the local value alone, whereas an explicit null
    // overwrites it.
    if (auto it = data.find(field); it != data.end()) item[field] = *it;
  }
  return canonical_json(item);
}

}  // namespace vorbellix_sync
