#pragma once
// The settings tree: every choice the user makes, in one record.
//
// The tree is read strictly: one missing required key or one value of the wrong kind anywhere
// makes the whole document unreadable with that one error. It is written in three forms that hold
// the same members in the same order:
//   1. `serialize_settings_pretty`: settings.json, two-space indent, no final line break;
//   2. `serialize_settings_ipc`: the same with no white space, for replies to the web front end;
//   3. `settings_to_json_value`: a key-ordered JSON value with 32-bit floats widened to 64 bits,
//      for sync and the meeting commands.
// Root keys the tree does not know are kept in `extra` and written after "sync" (form 3: among the
// known keys, in key order).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "settings/account.hpp"
#include "settings/audio.hpp"
#include "settings/dictionary.hpp"
#include "settings/general.hpp"
#include "settings/history.hpp"
#include "settings/hotkeys.hpp"
#include "settings/injection.hpp"
#include "settings/json_types.hpp"
#include "settings/modes.hpp"
#include "settings/notetaker.hpp"
#include "settings/polish.hpp"
#include "settings/privacy.hpp"
#include "settings/scratchpad.hpp"
#include "settings/snippets.hpp"
#include "settings/stt.hpp"
#include "settings/sync_settings.hpp"
#include "settings/theme.hpp"
#include "settings/transforms.hpp"

namespace vorbellix::settings {

inline constexpr std::uint32_t kSchemaVersion = 31;

// The factory Transforms section: the shipped transforms, "clean" applied automatically.
Transforms factory_transforms();

// Default-constructed, the tree is the factory tree.
struct Settings {
  std::uint32_t schema_version = kSchemaVersion;
  General general;
  Hotkeys hotkeys;
  Audio audio;
  Stt stt;
  Polish polish;
  Injection injection;
  std::vector<Mode> modes = shipped_modes();
  Dictionary dictionary;
  Theme theme;
  History history;
  Privacy privacy;
  Transforms transforms = factory_transforms();
  Snippets snippets;
  Scratchpad scratchpad;
  Notetaker notetaker;
  Account account;
  SyncSettings sync;
  // Root keys the tree does not know, each with its value as read.
  std::map<std::string, Json> extra;

  bool operator==(const Settings&) const = default;
};

Settings default_settings();

// Reads a tree out of a parsed document (an object; anything else expects "struct Settings").
[[nodiscard]] De<Settings> deserialize_settings(const Json& v);
// The entry for values from outside (load, import, sync apply).
[[nodiscard]] De<Settings> settings_from_value(const Json& v);

// Fails when the text would be longer than core::fs::kMaxReadBytes, which a load refuses: a file
// written that large would be set aside at the next start with everything in it.
[[nodiscard]] core::Result<std::string> serialize_settings_pretty(const Settings& s);
std::string serialize_settings_ipc(const Settings& s);
Json settings_to_json_value(const Settings& s);

// The insertion-ordered value behind forms 1 and 2 (form 3 with `FloatForm::Widened`, re-sorted).
OrderedJson write_json(const Settings& s, FloatForm form);

}  // namespace vorbellix::settings
