/*
 * Decides what a web page may ask of the application: calling an operation, opening an address,
 * navigating or opening a window. admit_call sends names holding a `|` to the access table, which
 * is built from the fixed grants, and judges other names by page and window label alone. Whatever
 * no rule admits is refused, and each refusal carries a message naming what was asked. Addresses
 * for the opener have a check of their own, against the scope stored in the same table.
 */
#include "assets/capabilities.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/url.hpp"
#include "assets/windows.hpp"

namespace vorbellix::assets::capabilities {

namespace {

// Every operation the pages may call, by group. Application information, events, images, menus,
// paths, resources, the menu-bar item and web views: each group's default set. Windows: the 27
// read-only queries and the maximise toggle, then the five that move or show a window. The URL
// opener without its open-path operation; the whole key-value store; writing a log record; from the
// dialogs only the save dialog. Launch at login, deep links and the updater offer nothing to pages.
constexpr auto kGrants = std::to_array<Grant>({
    {"app", "name"},
    {"app", "version"},
    {"app", "identifier"},
    {"app", "bundle_type"},
    {"app", "shell_version"},
    {"app", "supports_multiple_windows"},
    {"app", "register_listener"},
    {"app", "remove_listener"},

    {"event", "emit", 2},
    {"event", "emit_to", 2},
    {"event", "listen", 2},
    {"event", "unlisten", 2},

    {"image", "from_bytes"},
    {"image", "from_path"},
    {"image", "new"},
    {"image", "rgba"},
    {"image", "size"},

    {"menu", "new"},
    {"menu", "create_default"},
    {"menu", "append"},
    {"menu", "prepend"},
    {"menu", "insert"},
    {"menu", "remove"},
    {"menu", "remove_at"},
    {"menu", "get"},
    {"menu", "items"},
    {"menu", "popup"},
    {"menu", "text"},
    {"menu", "set_text"},
    {"menu", "is_enabled"},
    {"menu", "set_enabled"},
    {"menu", "is_checked"},
    {"menu", "set_checked"},
    {"menu", "set_accelerator"},
    {"menu", "set_icon"},
    {"menu", "set_as_app_menu"},
    {"menu", "set_as_window_menu"},
    {"menu", "set_as_help_menu"},
    {"menu", "set_as_windows_menu"},

    {"path", "join"},
    {"path", "normalize"},
    {"path", "resolve"},
    {"path", "resolve_directory"},
    {"path", "basename"},
    {"path", "dirname"},
    {"path", "extname"},
    {"path", "is_absolute"},

    {"resources", "close"},

    {"tray", "new"},
    {"tray", "get_by_id"},
    {"tray", "remove_by_id"},
    {"tray", "set_icon"},
    {"tray", "set_icon_as_template"},
    {"tray", "set_icon_with_as_template"},
    {"tray", "set_menu"},
    {"tray", "set_show_menu_on_left_click"},
    {"tray", "set_title"},
    {"tray", "set_tooltip"},
    {"tray", "set_visible"},
    {"tray", "set_temp_dir_path"},

    {"webview", "get_all_webviews"},
    {"webview", "webview_position"},
    {"webview", "webview_size"},
    {kDevToolsGroup, kDevToolsOperation},

    {"window", "get_all_windows"},
    {"window", "available_monitors"},
    {"window", "current_monitor"},
    {"window", "primary_monitor"},
    {"window", "monitor_from_point"},
    {"window", "cursor_position"},
    {"window", "inner_position"},
    {"window", "outer_position"},
    {"window", "inner_size"},
    {"window", "outer_size"},
    {"window", "scale_factor"},
    {"window", "title"},
    {"window", "theme"},
    {"window", "activity_name"},
    {"window", "scene_identifier"},
    {"window", "is_always_on_top"},
    {"window", "is_closable"},
    {"window", "is_decorated"},
    {"window", "is_enabled"},
    {"window", "is_focused"},
    {"window", "is_fullscreen"},
    {"window", "is_maximizable"},
    {"window", "is_maximized"},
    {"window", "is_minimizable"},
    {"window", "is_minimized"},
    {"window", "is_resizable"},
    {"window", "is_visible"},
    {"window", "internal_toggle_maximize"},
    {"window", "hide"},
    {"window", "show"},
    {"window", "set_position"},
    {"window", "set_size"},
    {"window", "start_dragging"},

    {kOpenerGroup, "open_url"},
    {kOpenerGroup, "reveal_item_in_dir"},

    {"dialog", "save"},

    {"store", "load"},
    {"store", "get_store"},
    {"store", "get"},
    {"store", "set"},
    {"store", "delete"},
    {"store", "has"},
    {"store", "keys"},
    {"store", "values"},
    {"store", "entries"},
    {"store", "length"},
    {"store", "clear"},
    {"store", "reset"},
    {"store", "reload"},
    {"store", "save"},

    {"log", "log"},
});

// The star matches any run of characters, slashes included, so each pattern admits every address
// of its scheme; one starting with `file:` fits none of the four.
constexpr std::array<std::string_view, 4> kOpenerUrls = {"mailto:*", "tel:*", "http://*", "https://*"};

constexpr std::string_view kOutside = "a page outside the application";

// The patterns compiled here are the built-in window labels, so an invalid one is a programming
// error and stops the process.
Glob must_compile(std::string_view pattern) {
  auto g = Glob::compile(std::string(pattern));
  if (!g) {
    std::fprintf(stderr, "vorbellix: access rules: %s\n", g.error().message().c_str());
    std::abort();
  }
  return *std::move(g);
}

// An empty list matches nothing, so a rule without webview patterns can match by window only.
bool any_matches(const std::vector<Glob>& globs, std::string_view text) {
  return std::ranges::any_of(globs, [&](const Glob& g) { return g.matches(text); });
}

// The origin is settled before any label: a local rule never serves an outside page, and a remote
// rule never serves an application page, whatever its URL patterns say.
bool rule_matches(const Rule& rule, const Caller& caller, bool local_page) {
  if (rule.origin == Origin::Local) {
    if (!local_page) return false;
  } else {
    if (local_page) return false;
    const bool url_ok = std::ranges::any_of(rule.remote_urls, [&](const std::string& p) { return wildcard_match(p, caller.url); });
    if (!url_ok) return false;
  }
  // Either label is enough; window and webview need not both match.
  return any_matches(rule.windows, caller.window) || any_matches(rule.webviews, caller.webview);
}

bool rules_match(const RuleMap& map, std::string_view key, const Caller& caller, bool local_page) {
  const auto it = map.find(key);
  // A key without an entry has no rules. For the denied map that means not denied, for the allowed
  // map not allowed.
  if (it == map.end()) return false;
  return std::ranges::any_of(it->second, [&](const Rule& r) { return rule_matches(r, caller, local_page); });
}

bool scope_admits(const std::vector<Json>& entries, std::string_view address) {
  return std::ranges::any_of(entries, [&](const Json& entry) {
    const auto it = entry.find("url");
    // An entry without a text `url` matches nothing, so it neither admits nor denies an address.
    return it != entry.end() && it->is_string() && wildcard_match(it->get_ref<const std::string&>(), address);
  });
}

}  // namespace

core::Result<Glob> Glob::compile(std::string pattern) {
  // Only an unterminated set can make a pattern invalid.
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      // Skips the escaped character, so `\[` does not open a set.
      ++i;
    } else if (pattern[i] == '[') {
      std::size_t j = i + 1;
      // A negation mark, and a `]` straight after the opening, do not close the set. `[]` is
      // therefore unclosed, while `[!]a]` is valid and ends at its last bracket.
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;
      while (j < pattern.size() && pattern[j] != ']') ++j;
      if (j >= pattern.size()) return core::fail(fmt::format("invalid glob pattern `{}`: unclosed `[`", pattern));
      // Leaves `i` on the closing bracket; the loop's own step moves past it.
      i = j;
    }
  }
  return Glob(std::move(pattern));
}

bool Glob::matches(std::string_view text) const {
  // fnmatch needs a terminated string, which a view does not promise, hence the copy. With no
  // flags set, a star also matches slashes and a leading dot.
  const std::string subject(text);
  return fnmatch(pattern_.c_str(), subject.c_str(), 0) == 0;
}

std::span<const Grant> grants() { return kGrants; }

// The `|` is also what is_shell_operation looks for, so the two must change together. Group
// `event` and operation `listen` give `event|listen`.
std::string operation_key(std::string_view group, std::string_view operation) {
  return fmt::format("{}|{}", group, operation);
}

// Only allow rules are filled in here; the denied map stays empty.
AccessTable AccessTable::build(bool developer_tools) {
  AccessTable t;
  // Kept in ascending order, as the patterns are matched in that order.
  std::vector<std::string_view> labels(windows::kLabels.begin(), windows::kLabels.end());
  std::ranges::sort(labels);
  for (const Grant& g : kGrants) {
    // A grant skipped here leaves no key in the table, and check refuses a key it does not find.
    if (!developer_tools && g.group == kDevToolsGroup && g.operation == kDevToolsOperation) continue;
    auto& rules = t.allowed_[operation_key(g.group, g.operation)];
    // The event grants ask for two rules. Both come out identical, so the second raises rule_count
    // without changing any decision.
    for (int i = 0; i < g.rules; ++i) {
      Rule r;
      // Every rule lists all the labels, so a granted operation is open to each known window
      // alike.
      for (const auto label : labels) r.windows.push_back(must_compile(label));
      rules.push_back(std::move(r));
    }
  }
  Scope opener;
  for (const auto pattern : kOpenerUrls) opener.allow.push_back(Json{{"url", pattern}});
  // The scope is filed under the group alone, not under an operation key, and check_open_url looks
  // it up the same way.
  t.global_scopes_.emplace(std::string(kOpenerGroup), std::move(opener));
  return t;
}

std::size_t AccessTable::rule_count() const {
  std::size_t n = 0;
  // Counts rules, not keys: an event grant adds two.
  for (const auto& [key, rules] : allowed_) n += rules.size();
  return n;
}

core::Result<void, Refusal> AccessTable::check(std::string_view key, const Caller& caller) const {
  const bool local_page = windows::is_app_page(caller.url);
  // A matching denial wins over any allowance, and a key found in neither map is refused. The
  // lines below only choose the message: an outside page is named as such, an application page by
  // its window.
  if (!rules_match(denied_, key, caller, local_page) && rules_match(allowed_, key, caller, local_page)) return {};
  if (!local_page) return std::unexpected(Refusal{fmt::format("operation `{}` is not allowed from {}", key, kOutside)});
  return std::unexpected(Refusal{fmt::format("operation `{}` is not allowed in window `{}`", key, caller.window)});
}

// check does not look at addresses, so admitting the open operation does not by itself admit its
// target. A missing scope refuses everything.
core::Result<void, Refusal> AccessTable::check_open_url(std::string_view address) const {
  const auto it = global_scopes_.find(kOpenerGroup);
  // The scope patterns are written with lower-case schemes.
  const std::string normal = core::url::lower_scheme(address);
  if (it != global_scopes_.end() && scope_admits(it->second.allow, normal) && !scope_admits(it->second.deny, normal)) {
    return {};
  }
  // The message shows the address as it was given; the lower-case form serves the matching only,
  // where `MAILTO:x` becomes `mailto:x` and fits `mailto:*`.
  return std::unexpected(Refusal{fmt::format("Not allowed to open url {}", address)});
}

// The whole text must match, case included. With `a*bc` and `abbc`, the star first takes nothing,
// `b` matches, then `c` meets the second `b`; the star takes one `b` and the rest fits.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Greedy matching with backtracking to the last star: linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, so a star in the pattern is a wildcard even where the
    // text has a star too. There is no escape for it.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and the pattern resumes just behind
      // it.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over here means the text ended too early: `tel:*` matches `tel:` with an empty
  // star, but not `tel`.
  return p == pattern.size();
}

bool is_shell_operation(std::string_view name) { return name.find('|') != std::string_view::npos; }

// Application commands have no entries in the table; they need an application page and a known
// window label. The page is tested first, so an outside page gets that message whatever its
// window. Whether the command exists is not decided here.
core::Result<void, Refusal> admit_call(const AccessTable& table, std::string_view name, const Caller& caller) {
  if (is_shell_operation(name)) return table.check(name, caller);
  if (!windows::is_app_page(caller.url)) {
    return std::unexpected(Refusal{fmt::format("command `{}` is not allowed from {}", name, kOutside)});
  }
  if (!windows::is_known_label(caller.window)) {
    return std::unexpected(Refusal{fmt::format("command `{}` is not allowed in window `{}`", name, caller.window)});
  }
  return {};
}

core::Result<void, Refusal> check_navigation(std::string_view address) {
  if (windows::is_app_page(address)) return {};
  return std::unexpected(Refusal{fmt::format("navigation to {} is not allowed", address)});
}

// Refuses every address, application pages included, unlike check_navigation.
core::Result<void, Refusal> check_new_window(std::string_view address) {
  return std::unexpected(Refusal{fmt::format("opening a new window for {} is not allowed", address)});
}

}  // namespace vorbellix::assets::capabilities
