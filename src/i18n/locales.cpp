/*
 * Turns the compiled-in locale documents into Native texts and decides which language the
 * interface uses. A document passes through read_locale's strict checks, LocaleMap keeps those
 * that parse under their codes, and load_locales builds one shared map on first use.
 * interface_language tries the setting, then the environment, then English, resolving each through
 * LocaleMap::lookup. Looked-up codes and texts refer to the map's entries, so they must not
 * outlive it.
 */
#include "i18n/locales.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "models/languages.hpp"
#include "settings/settings.hpp"

namespace vorbellix::i18n {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::i18n";

using core::json::Json;

// Tray's members in the order of its keys.
constexpr std::array<std::string Tray::*, 14> kTrayMembers{
    &Tray::open,       &Tray::show_bar,    &Tray::snooze_15,      &Tray::snooze_60,   &Tray::snooze_until_open,
    &Tray::wake,       &Tray::quit,        &Tray::start_notes,    &Tray::stop_notes,  &Tray::open_notes,
    &Tray::sign_in,    &Tray::manage_account, &Tray::add_account, &Tray::signed_out,
};
// Entry i is the JSON key for kTrayMembers[i], so both arrays must change together; swapping two
// entries in one of them still compiles but puts texts in the wrong members.
constexpr std::array<std::string_view, 14> kTrayKeys{
    "open",       "show_bar", "snooze_15",   "snooze_60",      "snooze_until_open", "wake",        "quit",
    "start_notes", "stop_notes", "open_notes", "sign_in", "manage_account", "add_account", "signed_out",
};
constexpr std::array<std::string_view, 3> kRootKeys{"tray", "calendar_connected", "outlook_connected"};

// Every member of `object` is one of `keys` and every key is there.
std::expected<void, std::string> exact_keys(const Json& object, std::span<const std::string_view> keys) {
  for (const auto& [key, value] : object.items()) {
    (void)value;
    // Unknown keys are looked for before missing ones, so a misspelt key is reported by the name
    // it has in the document.
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
      return std::unexpected(core::json::unknown_field(key, keys).message());
  }
  for (std::string_view key : keys)
    if (!object.contains(key)) return std::unexpected(core::json::missing_field(key).message());
  return {};
}

// Relies on exact_keys having accepted the object, as `at` needs the key to be there.
std::expected<std::string, std::string> text_of(const Json& object, std::string_view key) {
  const Json& v = object.at(key);
  if (!v.is_string()) return std::unexpected(core::json::invalid_type(v, "a string").message());
  return v.get<std::string>();
}

}  // namespace

std::span<const std::string_view> tray_keys() { return kTrayKeys; }

std::expected<Native, std::string> read_locale(std::string_view document) {
  auto parsed = VX_TRY_AS(core::json::parse_unique_keys(document), core::message_of);
  const Json& root = parsed;
  if (!root.is_object()) return std::unexpected(core::json::invalid_type(root, "struct Native").message());
  // Each object is checked for its type, then its keys, before anything is read from it; the first
  // failure returns its message and no partly filled Native gets out.
  VX_TRY(exact_keys(root, kRootKeys));
  const Json& tray = root.at("tray");
  if (!tray.is_object()) return std::unexpected(core::json::invalid_type(tray, "struct Tray").message());
  VX_TRY(exact_keys(tray, kTrayKeys));
  Native out;
  for (std::size_t i = 0; i < kTrayKeys.size(); ++i) {
    out.tray.*kTrayMembers[i] = VX_TRY(text_of(tray, kTrayKeys[i]));
  }
  out.calendar_connected = VX_TRY(text_of(root, "calendar_connected"));
  out.outlook_connected = VX_TRY(text_of(root, "outlook_connected"));
  return out;
}

// Turns a parse failure into a log line and an empty result, so one bad document costs only its
// own language.
std::optional<Native> parse_locale(std::string_view code, std::string_view document) {
  auto native = read_locale(document);
  if (!native) {
    core::log::error(kTarget, "locales/{}.json does not parse: {}", code, native.error());
    return std::nullopt;
  }
  return std::move(*native);
}

LocaleMap::LocaleMap(std::span<const LocaleDocument> table) {
  for (const auto& row : table)
    if (auto native = parse_locale(row.code, row.text)) by_code_.emplace(row.code, std::move(*native));
}

std::optional<std::string_view> LocaleMap::lookup(std::string_view tag) const {
  std::string base(tag);
  for (char& c : base)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Cuts the tag at its first separator, so "PT-br" becomes "pt" and "de_DE.UTF-8" becomes "de". A
  // tag without one is kept whole, and one that starts with a separator ends up empty and matches
  // nothing.
  base = base.substr(0, base.find_first_of("_-"));
  if (base.empty()) return std::nullopt;
  const auto it = by_code_.find(base);
  if (it == by_code_.end()) return std::nullopt;
  // Returns the map's own key, not `base`, whose characters are gone once the function returns.
  return it->first;
}

// A code without texts falls back to English. The result is a reference, so with no English entry
// either there is nothing to return and the process aborts.
const Native& LocaleMap::texts(std::string_view code) const {
  if (const auto it = by_code_.find(code); it != by_code_.end()) return it->second;
  if (const auto it = by_code_.find("en"); it != by_code_.end()) return it->second;
  std::fprintf(stderr, "locales/en.json is compiled in and parses\n");
  std::abort();
}

std::vector<std::string_view> LocaleMap::codes() const {
  std::vector<std::string_view> out;
  for (const auto& [code, native] : by_code_) out.push_back(code);
  return out;
}

const LocaleMap& load_locales() {
  // Built from constants and never changed: the one-time guard of a local static is the lock.
  static const LocaleMap map(compiled_locales());
  return map;
}

std::optional<std::string_view> lookup_locale(std::string_view tag) { return load_locales().lookup(tag); }

const Native& native_texts(std::string_view code) { return load_locales().texts(code); }

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copies the value, because a later change to the environment may invalidate getenv's pointer; a
  // variable set to nothing yields an empty string, distinct from an unset one.
  return std::string(value);
}

std::optional<std::string> first_preferred_language(const Environment& env) {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const auto value = env(name);
    // Unset and empty variables are passed over, but the first one with content decides alone: if
    // it splits into no pieces, the later ones are not consulted.
    if (!value || value->empty()) continue;
    const auto pieces = models::registry::split_language_list(*value);
    if (pieces.empty()) return std::nullopt;
    return pieces.front();
  }
  return std::nullopt;
}

std::string_view interface_language(const settings::Settings& settings, const LocaleMap& map, const Environment& env) {
  // A chosen language the map doesn't hold is not an error; the choice falls through to the
  // environment.
  if (const auto& chosen = settings.general.interface_language)
    if (auto code = map.lookup(*chosen)) return *code;
  if (const auto preferred = first_preferred_language(env))
    if (auto code = map.lookup(*preferred)) return *code;
  // The literal keeps the result valid even for a map without English, since its storage lasts for
  // the whole program.
  return map.lookup("en").value_or("en");
}

std::string_view interface_language(const settings::Settings& settings, const Environment& env) {
  return interface_language(settings, load_locales(), env);
}

}  // namespace vorbellix::i18n
