/*
 * Reads the whole settings tree from JSON and writes it back as text or as a value. Reading goes
 * through a table that pairs each root key with its section's reader; writing names the same keys
 * by hand, so a new section needs a line in both places. Root keys outside the table pass through
 * `extra` in both directions, so loading and saving keeps them.
 */
#include "settings/settings.hpp"

#include <fmt/format.h>

#include "core/fs.hpp"
#include "settings/json_forms.hpp"
#include "settings/shipped_transforms.hpp"

namespace vorbellix::settings {

namespace cj = core::json;
using cj::field;

namespace {

// Root keys in write order; the last three may be missing and then keep their factory records.
const std::vector<cj::Field<Settings>>& root_keys() {
  static const std::vector<cj::Field<Settings>> keys = {
      field("schema_version", true, &Settings::schema_version, cj::read_u32),
      field("general", true, &Settings::general, read_general),
      field("hotkeys", true, &Settings::hotkeys, read_hotkeys),
      field("audio", true, &Settings::audio, read_audio),
      field("stt", true, &Settings::stt, read_stt),
      field("polish", true, &Settings::polish, read_polish),
      field("injection", true, &Settings::injection, read_injection),
      field("modes", true, &Settings::modes, read_modes),
      field("dictionary", true, &Settings::dictionary, read_dictionary),
      field("theme", true, &Settings::theme, read_theme),
      field("history", true, &Settings::history, read_history),
      field("privacy", true, &Settings::privacy, read_privacy),
      field("transforms", true, &Settings::transforms, read_transforms),
      field("snippets", true, &Settings::snippets, read_snippets),
      field("scratchpad", true, &Settings::scratchpad, read_scratchpad),
      field("notetaker", false, &Settings::notetaker, read_notetaker),
      field("account", false, &Settings::account, read_account),
      field("sync", false, &Settings::sync, read_sync_settings),
  };
  return keys;
}

}  // namespace

// Runs whenever a Settings is default-constructed, since it is the default initializer of the
// transforms member. Members other than items keep their own defaults.
Transforms factory_transforms() {
  Transforms t;
  t.items = builtin_transforms();
  return t;
}

Settings default_settings() { return Settings{}; }

De<Settings> deserialize_settings(const Json& v) {
  if (!v.is_object()) return std::unexpected(cj::invalid_type(v, "struct Settings"));
  const auto& keys = root_keys();
  // Starting from the factory tree is what gives a missing optional section its defaults: nothing
  // below writes to it.
  Settings s;
  // Runs parallel to `keys`: the same index means the same root key.
  std::vector<bool> seen(keys.size(), false);
  // Members come in ascending key order; the first section that fails ends the read.
  for (auto it = v.begin(); it != v.end(); ++it) {
    bool known = false;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].key != it.key()) continue;
      // The reader stores the section into s and returns an error only on failure.
      if (auto e = keys[i].read(it.value(), s)) return std::unexpected(*e);
      seen[i] = true;
      known = true;
      break;
    }
    // Ascending keys make the end the right place for each new entry, so the hint spares the map a
    // search.
    if (!known) s.extra.emplace_hint(s.extra.end(), it.key(), it.value());
  }
  // Checked only after all members were read, so a bad value is reported ahead of a missing key.
  // Among several missing keys, the first in table order is named.
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (!seen[i] && keys[i].required) return std::unexpected(cj::missing_field(keys[i].key));
  return s;
}

De<Settings> settings_from_value(const Json& v) {
  if (!v.is_object()) return std::unexpected(cj::invalid_type(v, "struct Settings"));
  return deserialize_settings(v);
}

// The order of these assignments is the order in the written file. The float form goes only to
// general, audio and polish.
OrderedJson write_json(const Settings& s, FloatForm form) {
  OrderedJson o = OrderedJson::object();
  o["schema_version"] = s.schema_version;
  o["general"] = write_json(s.general, form);
  o["hotkeys"] = write_json(s.hotkeys);
  o["audio"] = write_json(s.audio, form);
  o["stt"] = write_json(s.stt);
  o["polish"] = write_json(s.polish, form);
  o["injection"] = write_json(s.injection);
  o["modes"] = write_json(s.modes);
  o["dictionary"] = write_json(s.dictionary);
  o["theme"] = write_json(s.theme);
  o["history"] = write_json(s.history);
  o["privacy"] = write_json(s.privacy);
  o["transforms"] = write_json(s.transforms);
  o["snippets"] = write_json(s.snippets);
  o["scratchpad"] = write_json(s.scratchpad);
  o["notetaker"] = write_json(s.notetaker);
  o["account"] = write_json(s.account);
  o["sync"] = write_json(s.sync);
  // An extra key never equals a known one: the reader sets only unknown keys aside.
  for (const auto& [key, value] : s.extra)
    if (!o.contains(key)) o[key] = cj::to_ordered(value);
  return o;
}

namespace {

// The size is rounded up and the limit down, so the first number is always the larger: a text of 1
// MiB plus one byte counts as 2 MB.
std::string too_large_text(std::size_t bytes) {
  constexpr std::size_t kMiB = 1u << 20;
  return fmt::format("the settings would take {} MB written out, more than the {} MB a settings file may hold",
                     (bytes + kMiB - 1) / kMiB, core::fs::kMaxReadBytes / kMiB);
}

}  // namespace

core::Result<std::string> serialize_settings_pretty(const Settings& s) {
  std::string text;
  // An exception while the tree is built or printed becomes an error result carrying its message.
  try {
    text = cj::pretty(write_json(s, FloatForm::Shortest));
  } catch (const std::exception& e) {
    return core::fail(e.what());
  }
  // The limit applies to the finished text in bytes, indentation included; a text of exactly the
  // limit passes.
  if (text.size() > core::fs::kMaxReadBytes) return core::fail(too_large_text(text.size()));
  return text;
}

// Has no size limit, as this text is a reply and not a file to be loaded again.
std::string serialize_settings_ipc(const Settings& s) { return cj::compact(write_json(s, FloatForm::Shortest)); }

Json settings_to_json_value(const Settings& s) { return cj::to_sorted(write_json(s, FloatForm::Widened)); }

}  // namespace vorbellix::settings
