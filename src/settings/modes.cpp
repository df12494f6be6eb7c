/*
 * Reads and writes the list of modes as JSON, builds the shipped list, and picks the mode for the
 * front application. Reading descends from the list to each mode and then to its matcher, and the
 * writers mirror that path. Picking walks the list in order and tests each matcher against the
 * bundle identifier or window title, so the order of the list decides between modes that both
 * apply. The JSON key names are spelled separately in the readers and the writers, so a renamed
 * key has to change in both.
 */
#include "settings/modes.hpp"

#include <memory>

#include "core/ascii.hpp"
#include "core/regex.hpp"
#include "core/try.hpp"
#include "settings/json_forms.hpp"
#include "text/case.hpp"
#include "text/white_space.hpp"

namespace vorbellix::settings {

namespace cj = core::json;
using cj::field;

namespace {

enum class MatcherType { BundleId, WindowTitle, Fallback };
// Used for reading only: write_json for a Matcher spells the same three texts as literals, so the
// two must agree or a written matcher no longer reads back.
constexpr cj::Variant<MatcherType> kMatcherTypes[] = {
    {"bundle_id", MatcherType::BundleId},
    {"window_title", MatcherType::WindowTitle},
    {"fallback", MatcherType::Fallback},
};

// Initialised at run time, so code_editors_mode must not be called from another file's static
// initialiser. The migration holds its own copy of this list, which an edit here does not reach.
const std::vector<std::string> kCodeEditors = {
    "com.microsoft.VSCode",    "com.microsoft.VSCodeInsiders", "com.todesktop.230313mzl4w4u92",
    "com.exafunction.windsurf", "dev.zed.Zed",                 "dev.zed.Zed-Preview",
    "com.jetbrains.intellij",  "com.jetbrains.intellij.ce",    "com.jetbrains.WebStorm",
    "com.jetbrains.PhpStorm",  "com.jetbrains.pycharm",        "com.jetbrains.pycharm.ce",
    "com.jetbrains.goland",    "com.jetbrains.rider",          "com.jetbrains.CLion",
    "com.jetbrains.rubymine",  "com.jetbrains.datagrip",       "com.jetbrains.rustrover",
    "com.jetbrains.fleet",     "com.apple.dt.Xcode",           "com.sublimetext.4",
    "com.panic.Nova",
};

// Mode is filled by position, so reordering its members breaks this call. The three trailing
// empties are language, injection strategy and polish.
Mode bundle_mode(std::string id, std::string name, std::vector<std::string> values, std::string prompt) {
  return Mode{std::move(id), std::move(name), Matcher{Matcher::BundleId{std::move(values)}}, std::move(prompt),
              std::nullopt, std::nullopt, std::nullopt};
}

bool ascii_iequal(std::string_view a, std::string_view b) { return core::ascii::equal_ignoring_case(a, b); }

// A blank pattern is refused first, since an empty regular expression would match every title. The
// pattern "[draft" does not compile, so it is searched for as plain text and is found in "[Draft]
// Plan" once both are lower-cased.
bool title_matches(std::string_view pattern_text, std::string_view title) {
  const std::string_view pattern = text::trim(pattern_text);
  if (pattern.empty()) return false;
  const auto re = core::regex::Pattern::compile(pattern, {.caseless = true});
  if (!re) return text::lowercase_root_locale(title).find(text::lowercase_root_locale(pattern)) != std::string::npos;
  return re->find(title).has_value();
}

}  // namespace

Mode code_editors_mode() { return bundle_mode("code", "Code editors", kCodeEditors, "code"); }

std::vector<Mode> shipped_modes() {
  std::vector<Mode> modes;
  modes.push_back(code_editors_mode());
  modes.push_back(bundle_mode("terminal", "Terminal & Claude Code",
                              {"com.apple.Terminal", "com.googlecode.iterm2", "dev.warp.Warp-Stable"}, "technical"));
  modes.push_back(bundle_mode("slack", "Chat", {"com.tinyspeck.slackmacgap", "com.hnc.Discord"}, "casual"));
  modes.push_back(bundle_mode("mail", "Email", {"com.apple.mail", "com.readdle.SparkDesktop"}, "professional_email"));
  // Must stay last: a fallback matcher applies to everything, so pick_mode would never reach a
  // shipped mode placed after it.
  modes.push_back(Mode{"default", "Default", Matcher{Matcher::Fallback{}}, "clean", std::nullopt, std::nullopt,
                       std::nullopt});
  return modes;
}

// The "type" text decides which other key is needed, so it is checked first. With "window_title" a
// missing "pattern" is an error, while "fallback" ignores any other key present.
De<Matcher> read_matcher(const Json& v) {
  if (!v.is_object()) return std::unexpected(cj::invalid_type(v, "internally tagged enum Matcher"));
  auto tag = v.find("type");
  if (tag == v.end()) return std::unexpected(cj::missing_field("type"));
  if (!tag->is_string()) return std::unexpected(cj::invalid_type(*tag, "variant identifier"));
  auto type = VX_TRY(cj::read_enum<MatcherType>(*tag, kMatcherTypes, "variant identifier"));
  switch (type) {
    case MatcherType::BundleId: {
      auto values = v.find("values");
      if (values == v.end()) return std::unexpected(cj::missing_field("values"));
      auto list = VX_TRY(read_strings(*values));
      return Matcher{Matcher::BundleId{std::move(list)}};
    }
    case MatcherType::WindowTitle: {
      auto pattern = v.find("pattern");
      if (pattern == v.end()) return std::unexpected(cj::missing_field("pattern"));
      auto text = VX_TRY(cj::read_string(*pattern));
      return Matcher{Matcher::WindowTitle{std::move(text)}};
    }
    case MatcherType::Fallback: break;
  }
  return Matcher{Matcher::Fallback{}};
}

De<Mode> read_mode(const Json& v) {
  static const cj::Field<Mode> fields[] = {
      field("id", true, &Mode::id, cj::read_string),
      field("name", true, &Mode::name, cj::read_string),
      field("match", true, &Mode::match, read_matcher),
      field("polish_prompt_id", true, &Mode::polish_prompt_id, cj::read_string),
      field("language", false, &Mode::language, read_opt_string),
      field("injection_strategy", false, &Mode::injection_strategy, read_opt_injection_strategy),
      field("polish", false, &Mode::polish, read_opt_bool),
  };
  // The blank Mode stands behind the keys marked false, so a mode without "language" keeps it
  // unset.
  return cj::read_struct<Mode>(v, "Mode", fields, Mode{});
}

De<std::vector<Mode>> read_modes(const Json& v) { return cj::read_vec<Mode>(v, read_mode); }

OrderedJson write_json(const Matcher& m) {
  OrderedJson o = OrderedJson::object();
  if (const auto* b = std::get_if<Matcher::BundleId>(&m.kind)) {
    o["type"] = "bundle_id";
    o["values"] = write_strings(b->values);
  } else if (const auto* w = std::get_if<Matcher::WindowTitle>(&m.kind)) {
    o["type"] = "window_title";
    o["pattern"] = w->pattern;
  } else {
    o["type"] = "fallback";
  }
  return o;
}

OrderedJson write_json(const Mode& m) {
  OrderedJson o = OrderedJson::object();
  o["id"] = m.id;
  o["name"] = m.name;
  o["match"] = write_json(m.match);
  o["polish_prompt_id"] = m.polish_prompt_id;
  o["language"] = write_opt_string(m.language);
  o["injection_strategy"] = write_opt_strategy(m.injection_strategy);
  // An unset switch is written as null rather than left out, which keeps it distinct from false.
  o["polish"] = m.polish ? OrderedJson(*m.polish) : OrderedJson(nullptr);
  return o;
}

OrderedJson write_json(const std::vector<Mode>& modes) {
  OrderedJson a = OrderedJson::array();
  for (const auto& m : modes) a.push_back(write_json(m));
  return a;
}

Json mode_value(const Mode& m) { return cj::to_sorted(write_json(m)); }

// Identifiers are compared whole: "dev.zed.Zed" applies to "DEV.ZED.ZED" but not to
// "dev.zed.Zed-Preview". An empty `values` list applies to nothing.
bool mode_applies(const Mode& mode, std::optional<std::string_view> bundle_id,
                  std::optional<std::string_view> window_title) {
  if (const auto* b = std::get_if<Matcher::BundleId>(&mode.match.kind)) {
    if (!bundle_id) return false;
    for (const auto& v : b->values)
      if (ascii_iequal(v, *bundle_id)) return true;
    return false;
  }
  if (const auto* w = std::get_if<Matcher::WindowTitle>(&mode.match.kind)) {
    if (!window_title) return false;
    return title_matches(w->pattern, *window_title);
  }
  return true;
}

// With the shipped modes, "com.apple.mail" passes over code, terminal and slack and stops at mail.
// The result points into `modes`, so it is valid only while that vector lives and is not modified.
const Mode* pick_mode(const std::vector<Mode>& modes, std::optional<std::string_view> bundle_id,
                      std::optional<std::string_view> window_title) {
  for (const auto& m : modes)
    if (mode_applies(m, bundle_id, window_title)) return &m;
  // The last mode is returned even though its own matcher has just said no, so a list without a
  // fallback still yields a mode.
  return modes.empty() ? nullptr : &modes.back();
}

}  // namespace vorbellix::settings
