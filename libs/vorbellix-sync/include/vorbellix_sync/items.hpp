#pragma once
// Settings-item records: one element of a list inside the settings tree (modes, snippets,
// transforms, dictionary terms and replacements), with the per-platform companion record that three
// of the kinds keep for the fields that only make sense on one platform.
#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorbellix_sync/error.hpp"
#include "vorbellix_sync/records.hpp"

namespace vorbellix_sync {

struct SettingsItemKind {
  RecordKind kind;
  std::string_view list;      // dotted path of the array in the settings tree
  std::string_view id_field;  // the member that names an item
  std::span<const std::string_view> fields;
  std::optional<RecordKind> companion;
  std::span<const std::string_view> companion_fields;
  bool companion_on_macos = false;
  std::string_view companion_default;  // JSON object text
  bool id_normalised = false;
};

// The table, in its order: mode, snippet, transform, term, replacement.
std::span<const SettingsItemKind> settings_item_kinds();
// The row of an item kind or of its companion kind; nothing for any other kind.
const SettingsItemKind* settings_item_kind(RecordKind kind);

struct ItemRecords {
  Envelope item;
  std::optional<Envelope> companion;  // only on platforms the kind keeps a companion for
};
// The records of one item of the kind's list, as this device writes them.
[[nodiscard]] Result<ItemRecords> item_records(const SettingsItemKind& kind, const nlohmann::json& item, Platform platform);

// The item to store for an incoming item record: canonical JSON text, or nothing (a built-in
// transform this device does not have is never created from sync).
[[nodiscard]] Result<std::optional<std::string>> merge_settings_item(const Envelope& incoming,
                                                                     const std::optional<std::string>& local_item);
// The local item with the companion's fields applied, as canonical JSON text.
[[nodiscard]] Result<std::string> merge_companion(const Envelope& companion, std::string_view local_item);

}  // namespace vorbellix_sync
