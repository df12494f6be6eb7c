#pragma once
// The "modes" list: per-application behaviour of dictation, and the rule that picks the mode for
// the front application.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "settings/injection.hpp"
#include "settings/json_types.hpp"

namespace vorbellix::settings {

// Which applications or windows a mode is for; written with its "type" first.
struct Matcher {
  // The bundle identifier equals one of `values`, ASCII letters compared without case.
  struct BundleId {
    std::vector<std::string> values;
    bool operator==(const BundleId&) const = default;
  };
  // The window title matches the trimmed `pattern` as a case-insensitive regular expression
  // anywhere; a pattern that does not compile is looked for as lower-cased text.
  struct WindowTitle {
    std::string pattern;
    bool operator==(const WindowTitle&) const = default;
  };
  struct Fallback {
    bool operator==(const Fallback&) const = default;
  };

  std::variant<BundleId, WindowTitle, Fallback> kind;
  bool operator==(const Matcher&) const = default;
};

struct Mode {
  std::string id;
  std::string name;
  Matcher match;
  std::string polish_prompt_id;  // a blank text names no transform
  std::optional<std::string> language;
  std::optional<InjectionStrategy> injection_strategy;
  std::optional<bool> polish;

  bool operator==(const Mode&) const = default;
};

// The shipped "code" mode (code editors).
Mode code_editors_mode();
// The five shipped modes: code, terminal, slack, mail, default.
std::vector<Mode> shipped_modes();

[[nodiscard]] De<Matcher> read_matcher(const Json& v);
[[nodiscard]] De<Mode> read_mode(const Json& v);
[[nodiscard]] De<std::vector<Mode>> read_modes(const Json& v);
OrderedJson write_json(const Matcher& m);
OrderedJson write_json(const Mode& m);
OrderedJson write_json(const std::vector<Mode>& modes);
// The key-ordered value form of one mode (what sync and the migration insert).
Json mode_value(const Mode& m);

// Whether the mode applies to the front application; an absent identifier or title passes over
// the matchers that need it.
bool mode_applies(const Mode& mode, std::optional<std::string_view> bundle_id,
                  std::optional<std::string_view> window_title);
// The first mode that applies; the last mode when none does; null only for an empty list.
const Mode* pick_mode(const std::vector<Mode>& modes, std::optional<std::string_view> bundle_id,
                      std::optional<std::string_view> window_title);

}  // namespace vorbellix::settings
