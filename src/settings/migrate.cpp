/*
 * Brings an older settings document up to CURRENT_SCHEMA_VERSION by editing the raw JSON before it
 * is read as a typed tree. migrate() takes the starting number from first_step, runs
 * MIGRATION_STEPS from there in ascending order and stamps the version last. The document is the
 * only state the steps share, so a later step sees what an earlier one wrote. A step reports no
 * error: where a section or value is of an unexpected kind, it is left as it is. The lookup
 * helpers return pointers into the document, so writing through them changes it.
 */
#include "settings/migrate.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <vector>

#include "core/try.hpp"
#include "hotkey/keyhook.hpp"
#include "settings/json_forms.hpp"
#include "settings/modes.hpp"
#include "settings/scratchpad.hpp"
#include "settings/shipped_transforms.hpp"
#include "settings/transforms.hpp"
#include "text/white_space.hpp"

namespace vorbellix::settings::migrate {

std::string MigrateError::message() const {
  switch (kind) {
    case Kind::NotObject:
      return fmt::format("settings root must be a JSON object, found {}", found);
    case Kind::TooNew:
      return fmt::format("settings are from schema version {}, newer than this build understands ({})", version,
                         supported);
  }
  // Reached only when the kind matches neither case.
  return {};
}

namespace {

// Whole numbers the steps write are unsigned.
Json whole(std::uint64_t n) { return Json(n); }

bool has(const Json& object, const char* key) { return object.contains(key); }

// An existing member that is an object, or null (absent or of another kind).
Json* object_at(Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return nullptr;
  return &*it;
}

// The section, added as {} when absent; null when present but not an object.
Json* object_at_created(Json& root, const char* key) {
  // Only absence creates the section. A member that is present as null stays null, and the caller
  // then gets a null pointer and must skip its work.
  if (!has(root, key)) root[key] = Json::object();
  return object_at(root, key);
}

Json* list_at(Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return nullptr;
  return &*it;
}

// The pointer refers to the string inside the document and dangles once that member is overwritten
// or erased.
const std::string* text_at(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool text_is(const Json& object, const char* key, std::string_view value) {
  // An absent member or one that is not a string equals no value, not even an empty one.
  const std::string* text = text_at(object, key);
  return text != nullptr && *text == value;
}

void set_absent(Json& object, const char* key, Json value) {
  // A member present as null counts as present and is kept, so a step does not undo a stored null.
  if (!has(object, key)) object[key] = std::move(value);
}

// The shipped records, in the JSON-value form of the tree.
Json builtin_transforms_value() { return transforms_value(builtin_transforms()); }

std::optional<Json> builtin_transform_value(std::string_view id) {
  for (const auto& t : builtin_transforms())
    if (t.id == id) return transform_value(t);
  return std::nullopt;
}

// Entries that are not objects are passed over, so a malformed list does not stop the search.
bool any_object_with_id(const Json& list, std::string_view id) {
  for (const auto& e : list)
    if (e.is_object() && text_is(e, "id", id)) return true;
  return false;
}

// --- the steps ---------------------------------------------------------------------------------

void step_0(Json& root) {
  // Any existing member blocks this step, whatever its kind.
  if (has(root, "privacy")) return;
  Json privacy = Json::object();
  privacy["telemetry"] = false;
  privacy["redact_history_in_logs"] = true;
  root["privacy"] = std::move(privacy);
}

void step_1(Json& root) {
  Json* stt = object_at(root, "stt");
  if (!stt) return;
  // The two replacements are independent: a document with this provider but another model changes
  // only its provider. A provider replaced here is picked up again by step_29, which turns
  // "local.whisper" into "local.auto".
  if (text_is(*stt, "active_provider", "local.parakeet")) (*stt)["active_provider"] = "local.whisper";
  if (text_is(*stt, "active_model", "parakeet-tdt-0.6b-v3")) (*stt)["active_model"] = "whisper-large-v3-turbo";
}

void step_2(Json& root) {
  // Needed for documents that start after step_0 and have no privacy section; the others got one
  // there.
  if (Json* privacy = object_at_created(root, "privacy")) set_absent(*privacy, "privacy_mode", false);
}

void step_3(Json& root) {
  Json* transforms = object_at_created(root, "transforms");
  if (!transforms) return;
  // An existing list is kept even when empty. The test comes first so that the shipped records are
  // built only when needed.
  if (!has(*transforms, "items")) (*transforms)["items"] = builtin_transforms_value();
  set_absent(*transforms, "auto_apply", "clean");
  set_absent(*transforms, "writing_samples", "");
}

void step_4(Json& root) {
  Json* snippets = object_at_created(root, "snippets");
  if (!snippets) return;
  set_absent(*snippets, "enabled", true);
  set_absent(*snippets, "items", Json::array());
}

void step_5(Json& root) {
  // A missing hotkeys section is not created, while a missing scratchpad section is.
  if (Json* hotkeys = object_at(root, "hotkeys")) set_absent(*hotkeys, "scratchpad", "Opt+S");
  Json* scratchpad = object_at_created(root, "scratchpad");
  if (!scratchpad) return;
  if (!has(*scratchpad, "geometry")) (*scratchpad)["geometry"] = geometry_value(Geometry{});
  set_absent(*scratchpad, "last_note_id", nullptr);
}

void step_6(Json& root) {
  Json* snippets = object_at(root, "snippets");
  if (!snippets) return;
  Json* items = list_at(*snippets, "items");
  if (!items) return;
  // Gives each item object without a "hotkey" member an explicit null; a list that step_4 has just
  // created is empty, so nothing happens.
  for (auto& item : *items)
    if (item.is_object()) set_absent(item, "hotkey", nullptr);
}

void step_7(Json& root) {
  Json* hotkeys = object_at(root, "hotkeys");
  if (!hotkeys) return;
  set_absent(*hotkeys, "paste_last", "Cmd+Ctrl+V");
  set_absent(*hotkeys, "undo_edit", "Opt+Shift+Z");
}

void step_8(Json& root) {
  // This literal is separate from the default in Hotkeys, which is "Opt+Shift+E"; a migrated
  // document can therefore hold a different shortcut from a fresh record.
  if (Json* hotkeys = object_at(root, "hotkeys")) set_absent(*hotkeys, "command_mode", "Opt+Shift+Space");
}

void step_9(Json& root) {
  Json* modes = list_at(root, "modes");
  if (!modes) return;
  // Clears the language only where it is still "en"; a terminal mode with another language keeps
  // it.
  for (auto& mode : *modes)
    if (mode.is_object() && text_is(mode, "id", "terminal") && text_is(mode, "language", "en"))
      mode["language"] = nullptr;
}

void step_10(Json& root) {
  Json* polish = object_at(root, "polish");
  if (!polish) return;
  const std::string* model = text_at(*polish, "model");
  // With provider "ollama", a model such as "a/b" is replaced while "llama3:8b" stays. The pointer
  // test guards against a missing model or one that is not text.
  if (text_is(*polish, "provider", "ollama") && model && model->find('/') != std::string::npos)
    (*polish)["model"] = "qwen2.5:7b";
}

void step_11(Json& root) {
  if (Json* stt = object_at(root, "stt")) set_absent(*stt, "translate_to_english", false);
}

void step_12(Json& root) {
  // A value filled in here does not last: step_16 turns 150 into 120 in the same run.
  if (Json* hotkeys = object_at(root, "hotkeys")) set_absent(*hotkeys, "hold_threshold_ms", whole(150));
}

void step_13(Json& root) {
  // A plain assignment, not set_absent: a stored true is overwritten.
  if (Json* hotkeys = object_at(root, "hotkeys")) (*hotkeys)["double_tap_lock"] = false;
}

void step_14(Json& root) {
  if (Json* audio = object_at(root, "audio")) set_absent(*audio, "prefer_built_in_mic", true);
}

void step_15(Json& root) {
  // Also overwrites a stored value.
  if (Json* general = object_at(root, "general")) (*general)["show_in_dock"] = true;
}

void step_16(Json& root) {
  Json* hotkeys = object_at(root, "hotkeys");
  if (!hotkeys) return;
  // A 150 written by step_12 and one chosen by the user look the same, so both become 120.
  auto it = hotkeys->find("hold_threshold_ms");
  // Only the whole number: 150.0 and "150" are left as they are.
  if (it != hotkeys->end() && it->is_number_integer() && *it == 150) *it = whole(120);
}

void step_17(Json& root) {
  if (Json* general = object_at(root, "general")) set_absent(*general, "backtrack", true);
}

// The mode and the transform are added independently. The mode goes to the front of its list, the
// transform to the end, and an existing object with the id "code" blocks only its own half. That
// check also prevents a duplicate when step_3 has already filled the list with shipped transforms
// that include it.
void step_18(Json& root) {
  if (Json* modes = list_at(root, "modes"); modes && !any_object_with_id(*modes, "code"))
    modes->insert(modes->begin(), mode_value(code_editors_mode()));
  Json* transforms = object_at(root, "transforms");
  if (!transforms) return;
  Json* items = list_at(*transforms, "items");
  if (!items || any_object_with_id(*items, "code")) return;
  if (auto code = builtin_transform_value("code")) items->push_back(std::move(*code));
}

void step_19(Json& root) {
  // A fresh General record starts with false, so a migrated document that lacks the member counts
  // as having finished onboarding.
  if (Json* general = object_at(root, "general")) set_absent(*general, "onboarding_completed", true);
}

void step_20(Json& root) {
  if (Json* history = object_at(root, "history")) (*history)["store_audio"] = true;
}

// A transform's model was a plain text; it becomes "auto" or a provider/model pair named after
// the polish provider of the time.
void step_21(Json& root) {
  // Stays empty when the polish section or its provider text is missing; the pairs built below
  // then carry an empty provider.
  std::string provider;
  if (const Json* polish = object_at(root, "polish"))
    if (const std::string* p = text_at(*polish, "provider")) provider = *p;
  Json* transforms = object_at(root, "transforms");
  if (!transforms) return;
  Json* items = list_at(*transforms, "items");
  if (!items) return;
  for (auto& item : *items) {
    if (!item.is_object()) continue;
    auto it = item.find("model");
    // Absent and null both become "auto".
    if (it == item.end() || it->is_null()) {
      item["model"] = "auto";
      continue;
    }
    // A value that is already an object, such as a finished pair, is left alone.
    if (!it->is_string()) continue;
    const std::string model = it->get<std::string>();
    // With polish provider "ollama", the model "qwen2.5:7b" becomes {"provider": "ollama",
    // "model": "qwen2.5:7b"}, while "auto" or a text of blanks becomes "auto".
    if (model == "auto" || text::is_blank(model)) {
      *it = "auto";
    } else {
      Json pair = Json::object();
      pair["provider"] = provider;
      pair["model"] = model;
      *it = std::move(pair);
    }
  }
}

// The fallback mode's transform used to be the automatic one.
void step_22(Json& root) {
  std::optional<std::string> taken;
  if (const Json* modes = list_at(root, "modes")) {
    for (const auto& mode : *modes) {
      if (!mode.is_object()) continue;
      auto match = mode.find("match");
      if (match == mode.end() || !match->is_object() || !text_is(*match, "type", "fallback")) continue;
      if (const std::string* id = text_at(mode, "polish_prompt_id")) taken = *id;
      // Only the first fallback mode counts, even when it names no transform.
      break;
    }
  }
  Json* transforms = object_at(root, "transforms");
  if (!transforms) return;
  set_absent(*transforms, "also_apply", Json::array());
  // Replaces an existing auto_apply: a fallback mode naming "formal" makes it "formal". An empty
  // id or "clean" leaves the stored value, which need not be "clean".
  if (taken && !taken->empty() && *taken != "clean") (*transforms)["auto_apply"] = *taken;
}

void step_23(Json& root) {
  if (Json* polish = object_at(root, "polish")) set_absent(*polish, "rules_first", true);
}

void step_24(Json& root) {
  if (Json* injection = object_at(root, "injection")) set_absent(*injection, "spoken_send", false);
}

void step_25(Json& root) {
  // Erasing by key does nothing when the member is absent.
  if (Json* notetaker = object_at(root, "notetaker")) notetaker->erase("gmail_account");
}

void step_26(Json& root) {
  if (Json* dictionary = object_at(root, "dictionary")) set_absent(*dictionary, "learn_from_edits", true);
}

void collect_item_hotkeys(Json& root, const char* section, std::vector<std::string>& out) {
  Json* s = object_at(root, section);
  if (!s) return;
  Json* items = list_at(*s, "items");
  if (!items) return;
  // Only text is collected, so the null hotkeys that step_6 writes are skipped.
  for (const auto& item : *items)
    if (item.is_object())
      if (const std::string* hk = text_at(item, "hotkey")) out.push_back(*hk);
}

// The translate-selection shortcut arrived; it is given only when no shortcut of the document
// already names the same combination.
void step_27(Json& root) {
  Json* hotkeys = object_at(root, "hotkeys");
  std::vector<std::string> in_use;
  if (hotkeys) {
    // Picks up both shapes of the section: bare strings and bindings with a "combo" inside. Texts
    // that are no shortcut may get in too; they matter only if they yield the wanted key.
    for (const auto& value : *hotkeys) {
      if (value.is_string())
        in_use.push_back(value.get<std::string>());
      else if (value.is_object())
        if (const std::string* combo = text_at(value, "combo")) in_use.push_back(*combo);
    }
  }
  collect_item_hotkeys(root, "snippets", in_use);
  collect_item_hotkeys(root, "transforms", in_use);
  // A stored translate_selection is kept, even an empty one.
  if (!hotkeys || has(*hotkeys, "translate_selection")) return;

  constexpr std::string_view kShortcut = "Opt+Shift+L";
  // Keys are compared instead of texts, so another spelling of the same combination also counts as
  // taken. A text that yields no key is ignored, and a taken combination leaves the new shortcut
  // empty, meaning none.
  const auto wanted = hotkey::keyhook::combo_key(kShortcut);
  bool taken = false;
  for (const auto& text : in_use) {
    const auto key = hotkey::keyhook::combo_key(text);
    if (key && wanted && *key == *wanted) {
      taken = true;
      break;
    }
  }
  (*hotkeys)["translate_selection"] = taken ? std::string() : std::string(kShortcut);
}

void step_28(Json& root) {
  // Creates the section when absent, with syncing off.
  Json* sync = object_at_created(root, "sync");
  if (!sync) return;
  set_absent(*sync, "enabled", false);
  set_absent(*sync, "enabled_at", nullptr);
  set_absent(*sync, "family", "macos");
}

// The single local engines gave way to automatic routing between them.
void step_29(Json& root) {
  Json* stt = object_at(root, "stt");
  if (!stt) return;
  // Points into the document, so it must not be read after active_provider is assigned below.
  const std::string* provider = text_at(*stt, "active_provider");
  if (!provider || provider->empty()) return;
  // Only a document that starts after step_1 can still hold this value; it keeps its provider and
  // just gets the offer flag.
  if (*provider == "local.parakeet") {
    (*stt)["routing_offer"] = true;
  } else if (*provider == "local.whisper") {
    (*stt)["active_provider"] = "local.auto";
    const std::string* language = text_at(*stt, "language");
    auto languages = stt->find("languages");
    const bool has_languages = languages != stt->end() && languages->is_array() && !languages->empty();
    // A single language becomes a list of one: "de" without a filled list gives ["de"] and
    // switches auto_detect off. A filled list wins, and then neither member is touched.
    if (language && !language->empty() && !has_languages) {
      (*stt)["languages"] = Json::array({*language});
      (*stt)["auto_detect"] = false;
    }
    (*stt)["routing_offer"] = true;
  }
}

void step_30(Json& root) {
  Json* polish = object_at(root, "polish");
  if (!polish) return;
  // Starts as true only when the polish provider is already "vorbellix.api"; an existing flag is
  // kept.
  set_absent(*polish, "vorbellix_offered", text_is(*polish, "provider", "vorbellix.api"));
}

// Where to start: 0 to 30, or CURRENT_SCHEMA_VERSION when no step is due.
std::expected<std::uint32_t, MigrateError> first_step(const Json& root) {
  auto it = root.find("schema_version");
  // A missing version, or one like "12" or 12.0, counts as 0, so all the steps run.
  if (it == root.end() || !it->is_number_integer()) return 0;
  std::uint64_t version = 0;
  // Unsigned values are read separately because those above the signed 64-bit range would not fit
  // the other branch.
  if (it->is_number_unsigned()) {
    version = it->get<std::uint64_t>();
  } else {
    const auto signed_version = it->get<std::int64_t>();
    if (signed_version < 0) return 0;
    version = static_cast<std::uint64_t>(signed_version);
  }
  // Compared in 64 bits before narrowing: 4294967301 would otherwise shrink to 5 and pass as an
  // old document.
  if (version > CURRENT_SCHEMA_VERSION) return std::unexpected(MigrateError::too_new(version));
  return static_cast<std::uint32_t>(version);
}

}  // namespace

// migrate() indexes this table by step number, so the entry for step k must stand at index k.
const std::array<MigrationStep, CURRENT_SCHEMA_VERSION> MIGRATION_STEPS{{
    {0, step_0},   {1, step_1},   {2, step_2},   {3, step_3},   {4, step_4},   {5, step_5},   {6, step_6},
    {7, step_7},   {8, step_8},   {9, step_9},   {10, step_10}, {11, step_11}, {12, step_12}, {13, step_13},
    {14, step_14}, {15, step_15}, {16, step_16}, {17, step_17}, {18, step_18}, {19, step_19}, {20, step_20},
    {21, step_21}, {22, step_22}, {23, step_23}, {24, step_24}, {25, step_25}, {26, step_26}, {27, step_27},
    {28, step_28}, {29, step_29}, {30, step_30},
}};

std::expected<Json, MigrateError> migrate(Json document, const std::function<void(std::uint32_t)>& on_step) {
  if (!document.is_object()) return std::unexpected(MigrateError::not_object("root"));
  auto first = VX_TRY(first_step(document));
  // A document at version 28 runs steps 28, 29 and 30; one at the current version runs none.
  for (std::uint32_t k = first; k < CURRENT_SCHEMA_VERSION; ++k) {
    // Called before the step edits the document; an empty function is allowed and skipped.
    if (on_step) on_step(k);
    MIGRATION_STEPS[k].run(document);
  }
  // Written even when no step ran, and it replaces a version of the wrong kind.
  document["schema_version"] = CURRENT_SCHEMA_VERSION;
  return document;
}

// Passes an empty callback, so the steps run unannounced.
std::expected<Json, MigrateError> migrate(Json document) { return migrate(std::move(document), {}); }

}  // namespace vorbellix::settings::migrate
