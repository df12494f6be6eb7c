#pragma once
// The texts the back end draws itself (the menu-bar menu, the pages shown after a calendar was
// connected) in 15 interface languages, and the choice of the language the back end speaks.
//
// The locale map is built once per process, on first use, from the compiled-in documents; it holds
// every language whose document has exactly the expected shape and is never changed afterwards, so
// any thread reads it without a lock. Codes it hands out point into the compiled-in table.
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/internal/documents.hpp"

namespace vorbellix::settings {
struct Settings;
}

namespace vorbellix::i18n {

// The menu-bar texts, in the documents' order.
struct Tray {
  std::string open;
  std::string show_bar;
  std::string snooze_15;
  std::string snooze_60;
  std::string snooze_until_open;
  std::string wake;
  std::string quit;
  std::string start_notes;
  std::string stop_notes;
  std::string open_notes;
  std::string sign_in;
  std::string manage_account;
  std::string add_account;
  std::string signed_out;
  bool operator==(const Tray&) const = default;
};

struct Native {
  Tray tray;
  std::string calendar_connected;
  std::string outlook_connected;
  bool operator==(const Native&) const = default;
};

// The keys of "tray", in order.
std::span<const std::string_view> tray_keys();

// Reads one document: an object with exactly "tray", "calendar_connected" and
// "outlook_connected", "tray" an object with exactly the 14 tray keys, every value a string, no key
// given twice. The error describes the first fault.
[[nodiscard]] std::expected<Native, std::string> read_locale(std::string_view document);
// The same, logging a refusal as "locales/{code}.json does not parse: {fault}".
std::optional<Native> parse_locale(std::string_view code, std::string_view document);

class LocaleMap {
 public:
  // Parses the documents in table order and keeps those that parse.
  explicit LocaleMap(std::span<const LocaleDocument> table);
  // The code of the map for a tag such as pt_BR, de-DE or EN: ASCII letters lower-cased, cut before
  // the first "_" or "-"; none when no document of that code parsed.
  std::optional<std::string_view> lookup(std::string_view tag) const;
  // The texts of a code, else the English ones. A map without English stops the process.
  const Native& texts(std::string_view code) const;
  std::vector<std::string_view> codes() const;

 private:
  std::map<std::string_view, Native> by_code_;
};

// The process's map over the compiled-in documents, built by its first caller.
const LocaleMap& load_locales();
std::optional<std::string_view> lookup_locale(std::string_view tag);
const Native& native_texts(std::string_view code);

// Reads one environment variable; none when it is unset.
using Environment = std::function<std::optional<std::string>(const char* name)>;
// The process's environment.
std::optional<std::string> process_environment(const char* name);

// The first of the desktop's preferred languages: the first piece of LANGUAGE, else of LC_ALL,
// LC_MESSAGES or LANG, whichever is first set and not empty; read afresh on every call.
std::optional<std::string> first_preferred_language(const Environment& env);

// The language the back end speaks: the configured interface language when the map has it, else
// the first preferred language of the desktop when the map has that, else "en". Never fails.
std::string_view interface_language(const settings::Settings& settings, const Environment& env = process_environment);
std::string_view interface_language(const settings::Settings& settings, const LocaleMap& map, const Environment& env);

}  // namespace vorbellix::i18n
