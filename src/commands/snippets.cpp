/*
 * Edits the snippet and transform lists of the settings and keeps their shortcuts registered to
 * match. An editing command reads its arguments, checks them, and passes an edit to change, which
 * applies it to a copy under the settings lock and publishes the result. Shortcut registration
 * follows only after the edit was stored, and the answer is then taken from a fresh snapshot.
 * Commands that replace a whole list use rebind to bring the registrations in line. Listing
 * transforms and previewing rules leave the settings alone.
 */
#include "commands/snippets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <variant>

#include "commands/settings.hpp"
#include "commands/shortcuts.hpp"
#include "core/args.hpp"
#include "core/regex.hpp"
#include "core/try.hpp"
#include "pipeline/transforms/catalog.hpp"
#include "pipeline/transforms/rules.hpp"
#include "settings/transform_readers.hpp"
#include "text/white_space.hpp"

namespace vorbellix::commands::snippet_commands {

namespace args = core::args;
namespace cj = core::json;
using core::json::Json;
using hotkey::HotkeyAction;
using settings::Settings;
using settings::Snippet;
using settings::Transform;

namespace {

bool blank(std::string_view text) { return text::is_blank(text); }

// Only A to Z are folded; any other byte must match exactly, so accented letters that differ in
// case count as different. The size test comes first because std::equal is given no end for the
// second text.
bool ascii_iequal(std::string_view x, std::string_view y) {
  return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](char a, char b) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(a) == lower(b);
         });
}

Settings snapshot(Services& svc) { return settings::settings_snapshot(svc.running.tree); }

// Takes its own snapshot of the tree, so it has to run after the settings lock has been released;
// change closes its locked block before calling it.
void publish(Services& svc) {
  if (svc.running.settings_changed) svc.running.settings_changed(snapshot(svc));
}

PageAnswer answer_settings(Services& svc) { return settings_commands::respond_with_settings(snapshot(svc)); }

// An empty combo asks for the item's shortcut to be removed. No result comes back, so a save is
// answered as successful whatever becomes of the registration. The commands call it after change
// has returned, which respects the lock order of hotkey handle before settings.
void set_shortcut(Services& svc, const HotkeyAction& action, const std::optional<std::string>& combo) {
  if (svc.set_shortcut) svc.set_shortcut(action, combo);
}

// Changes the settings under their lock; `edit` answers a refusal, which leaves them untouched.
// On success the change is published.
template <class F>
std::expected<void, std::string> change(Services& svc, F&& edit) {
  {
    auto g = VX_TRY_AS(svc.running.tree.lock(), core::message_of);
    // The edit works on a copy, so one that refuses halfway, or throws, leaves the held settings
    // whole. Only a finished draft is moved in.
    Settings draft = *g;
    if (std::optional<std::string> refused = edit(draft)) return std::unexpected(*std::move(refused));
    *g = std::move(draft);
  }
  // Outside the block above, so listeners run without the settings lock. A refused edit has
  // already returned and publishes nothing.
  publish(svc);
  return {};
}

// The shortcut check of a save: the new combo against every other shortcut, the item's own
// current one left out.
template <class Item>
std::optional<std::string> check_shortcut(Services& svc, const std::vector<Item>& (*items)(const Settings&),
                                          const std::string& id, const std::optional<std::string>& combo) {
  // An item without a shortcut has nothing to check, so a missing or blank combo passes.
  if (!combo || blank(*combo)) return std::nullopt;
  const Settings s = snapshot(svc);
  // Stays empty for a new item or one without a shortcut, and then nothing is left out of the
  // comparison. For an existing item it allows a save that keeps its shortcut.
  std::optional<std::string> own;
  for (const auto& item : items(s))
    if (item.id == id) {
      own = item.hotkey;
      break;
    }
  auto checked = validate_combo(*combo, shortcuts_in_use(s, own));
  if (!checked) return checked.error().message();
  return std::nullopt;
}

// Named accessors, so that check_shortcut can be given either list as a plain function pointer.
const std::vector<Snippet>& snippet_items(const Settings& s) { return s.snippets.items; }
const std::vector<Transform>& transform_items(const Settings& s) { return s.transforms.items; }

// An existing item is replaced where it stands, so editing does not reorder the list; an unknown
// id goes to the end.
template <class Item>
void put_by_id(std::vector<Item>& items, Item item) {
  auto it = std::find_if(items.begin(), items.end(), [&](const Item& x) { return x.id == item.id; });
  if (it != items.end()) *it = std::move(item);
  else items.push_back(std::move(item));
}

// After a list was replaced whole: the shortcuts of the items that left are removed, and each
// remaining item's stored shortcut is registered as a save would.
template <class Item>
void rebind(Services& svc, const std::vector<Item>& before, const std::vector<Item>& after,
            HotkeyAction (*action)(std::string)) {
  // With a, b before and b, c after, the shortcut of a is removed first and then b and c are set.
  // Removing first frees a combination that a remaining item may have taken over from a departed
  // one.
  std::set<std::string> kept;
  for (const auto& item : after) kept.insert(item.id);
  // Remembers the ids already removed, so an id that occurs twice in the old list is removed once.
  std::set<std::string> left;
  for (const auto& item : before)
    if (!kept.contains(item.id) && left.insert(item.id).second) set_shortcut(svc, action(item.id), std::nullopt);
  // Items without a shortcut are passed too, which clears a registration they had under the old
  // list.
  for (const auto& item : after) set_shortcut(svc, action(item.id), item.hotkey);
}

// Reads one argument or leaves the enclosing command with the error text. It expands to several
// statements and declares both the variable and a second one ending in _read, so it belongs at the
// top level of a command body and not under an if without braces.
#define VX_ARG(var, expr)                                     \
  auto var##_read = (expr);                                   \
  if (!var##_read) return respond_string(var##_read.error()); \
  auto var = std::move(*var##_read)

}  // namespace

// Answers the first faulty step and stops there. Only replace and lines steps have something to
// check; the other kinds pass as they are.
std::optional<std::string> validate_steps(const std::vector<settings::Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Steps are counted from 1 in messages, so the entry at index 1 is reported as "step 2".
    const std::size_t n = i + 1;
    if (const auto* r = std::get_if<settings::Step::Replace>(&steps[i].op)) {
      if (r->regex) {
        // Compiled only to learn whether the pattern is valid, with the step's own case setting;
        // the result is dropped.
        auto compiled = core::regex::Pattern::compile(r->find, {.caseless = r->case_insensitive});
        if (!compiled) return fmt::format("step {} is not a valid pattern: {}", n, compiled.error());
      } else if (r->find.empty()) {
        // Plain text only: an empty search text has no place to match, whereas a regular
        // expression is judged by the compiler above.
        return fmt::format("step {} has nothing to find", n);
      }
    } else if (const auto* l = std::get_if<settings::Step::Lines>(&steps[i].op)) {
      // The split text matters in this one mode; in the others an empty one is accepted.
      if (l->mode.kind == settings::LinesMode::Kind::SplitOn && l->mode.split_on.empty())
        return fmt::format("step {} has nothing to split on", n);
    }
  }
  return std::nullopt;
}

namespace {

// The fields that make two steps of one kind the same: a split text counts only when both split.
struct SameStep {
  bool operator()(const settings::Step::Replace& a, const settings::Step::Replace& b) const {
    return a.find == b.find && a.with == b.with && a.case_insensitive == b.case_insensitive && a.regex == b.regex;
  }
  bool operator()(const settings::Step::Case& a, const settings::Step::Case& b) const { return a.mode == b.mode; }
  bool operator()(const settings::Step::Wrap& a, const settings::Step::Wrap& b) const {
    return a.prefix == b.prefix && a.suffix == b.suffix;
  }
  bool operator()(const settings::Step::Lines& a, const settings::Step::Lines& b) const {
    if (a.mode.kind != b.mode.kind) return false;
    return a.mode.kind != settings::LinesMode::Kind::SplitOn || a.mode.split_on == b.mode.split_on;
  }
  // Trim steps carry nothing that is compared, so two of them are equal.
  bool operator()(const settings::Step::Trim&, const settings::Step::Trim&) const { return true; }
  // Chosen when the two steps are of different kinds, as the exact overloads above win otherwise.
  // A new kind of step needs its own overload; without one it would land here and never equal even
  // itself.
  template <class A, class B>
  bool operator()(const A&, const B&) const {
    return false;
  }
};

}  // namespace

// Order counts, since steps are compared pairwise by position. The size test keeps the index
// within both lists.
bool steps_equal(const std::vector<settings::Step>& a, const std::vector<settings::Step>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!std::visit(SameStep{}, a[i].op, b[i].op)) return false;
  return true;
}

// The shortcut is not among the compared fields, so giving a built-in transform a hotkey leaves it
// built-in, while changing its name, prompt or a step does not.
bool is_unchanged_builtin(const Transform& t) {
  const auto builtins = pipeline::transforms::builtin_transforms();
  return std::any_of(builtins.begin(), builtins.end(), [&](const Transform& b) {
    return b.id == t.id && b.system == t.system && b.name == t.name && b.description == t.description &&
           b.kind == t.kind && steps_equal(b.steps, t.steps);
  });
}

// ---- snippets ------------------------------------------------------------------------------------

PageAnswer save_snippet(Services& svc, const Json& a) {
  VX_ARG(snippet, args::required<Snippet>("save_snippet", a, "snippet", settings::read_snippet));
  if (blank(snippet.trigger)) return respond_string("a snippet needs a trigger phrase");
  if (blank(snippet.body)) return respond_string("a snippet needs something to expand into");
  if (auto refused = check_shortcut<Snippet>(svc, snippet_items, snippet.id, snippet.hotkey))
    return respond_string(*refused);
  auto changed = change(svc, [&](Settings& s) -> std::optional<std::string> {
    // Trimming serves the comparison only; the snippet is stored with its trigger as sent. A new
    // trigger " Sig " therefore clashes with an existing "sig".
    const std::string_view trigger = text::trim(snippet.trigger);
    for (const auto& other : s.snippets.items) {
      // The snippet's own entry is skipped by id, otherwise saving an edit would clash with
      // itself. Running this inside the edit tests the list that is about to be changed, not an
      // earlier snapshot.
      if (other.id != snippet.id && ascii_iequal(text::trim(other.trigger), trigger))
        return fmt::format("\"{}\" is already a trigger", other.trigger);
    }
    // Passed by copy, because the id and shortcut are needed again for the registration below.
    put_by_id(s.snippets.items, snippet);
    return std::nullopt;
  });
  if (!changed) return respond_string(changed.error());
  set_shortcut(svc, HotkeyAction::snippet(snippet.id), snippet.hotkey);
  return answer_settings(svc);
}

PageAnswer delete_snippet(Services& svc, const Json& a) {
  VX_ARG(id, args::required_string("delete_snippet", a, "id"));
  auto changed = change(svc, [&](Settings& s) -> std::optional<std::string> {
    // An id that is not in the list removes nothing and is no error; the command still publishes
    // and answers the settings.
    std::erase_if(s.snippets.items, [&](const Snippet& x) { return x.id == id; });
    return std::nullopt;
  });
  if (!changed) return respond_string(changed.error());
  // The action is built from the id alone, so it can be named after the item has gone.
  set_shortcut(svc, HotkeyAction::snippet(id), std::nullopt);
  return answer_settings(svc);
}

PageAnswer set_snippets_enabled(Services& svc, const Json& a) {
  VX_ARG(enabled, args::required_bool("set_snippets_enabled", a, "enabled"));
  auto changed = change(svc, [&](Settings& s) -> std::optional<std::string> {
    // Changes only the switch; the items and their registered shortcuts are left as they are.
    s.snippets.enabled = enabled;
    return std::nullopt;
  });
  if (!changed) return respond_string(changed.error());
  return answer_settings(svc);
}

PageAnswer import_snippets(Services& svc, const Json& a) {
  VX_ARG(list, args::required<std::vector<Snippet>>("import_snippets", a, "snippets", [](const Json& v) {
           return cj::read_vec<Snippet>(v, settings::read_snippet);
         }));
  std::vector<Snippet> before;
  auto changed = change(svc, [&](Settings& s) -> std::optional<std::string> {
    // Replaces the list whole, so an empty import clears it. The old items are kept for rebind,
    // and the new list is copied in because rebind reads it too.
    before = std::exchange(s.snippets.items, list);
    return std::nullopt;
  });
  if (!changed) return respond_string(changed.error());
  rebind(svc, before, list, HotkeyAction::snippet);
  return answer_settings(svc);
}

// ---- transforms ----------------------------------------------------------------------------------

PageAnswer list_transforms(Services& svc, const Json&) {
  return respond_ordered(settings::write_json(snapshot(svc).transforms.items));
}

PageAnswer save_transform(Services& svc, const Json& a) {
  VX_ARG(t, args::required<Transform>("save_transform", a, "transform", settings::read_transform));
  if (blank(t.id)) return respond_string("a transform needs an id");
  if (blank(t.name)) return respond_string("a transform needs a name");
  // A rules transform lives from its steps and needs no prompt; any other kind needs a prompt and
  // its steps are not checked.
  if (t.kind == settings::TransformKind::Rules) {
    if (t.steps.empty()) return respond_string("a rules transform needs at least one step");
    if (auto refused = validate_steps(t.steps)) return respond_string(*refused);
  } else if (blank(t.system)) {
    return respond_string("a transform needs a prompt");
  }
  if (auto refused = check_shortcut<Transform>(svc, transform_items, t.id, t.hotkey)) return respond_string(*refused);
  // Worked out here, so the flag sent by the page has no effect. An edited built-in loses the
  // flag, and gets it back when its compared fields again equal the catalog's.
  t.builtin = is_unchanged_builtin(t);
  auto changed = change(svc, [&](Settings& s) -> std::optional<std::string> {
    put_by_id(s.transforms.items, t);
    return std::nullopt;
  });
  if (!changed) return respond_string(changed.error());
  set_shortcut(svc, HotkeyAction::transform(t.id), t.hotkey);
  return answer_settings(svc);
}

PageAnswer delete_transform(Services& svc, const Json& a) {
  VX_ARG(id, args::required_string("delete_transform", a, "id"));
  auto changed = change(svc, [&](Settings& s) -> std::optional<std::string> {
    std::erase_if(s.transforms.items, [&](const Transform& x) { return x.id == id; });
    // The references to the transform go in the same edit as the item, so no published settings
    // name a deleted transform.
    if (s.transforms.auto_apply == id) s.transforms.auto_apply.reset();
    std::erase(s.transforms.also_apply, id);
    return std::nullopt;
  });
  if (!changed) return respond_string(changed.error());
  set_shortcut(svc, HotkeyAction::transform(id), std::nullopt);
  return answer_settings(svc);
}

// Restores the catalog's transforms and keeps the user's own. Catalog entries come first, followed
// by the user's in their previous order.
PageAnswer reset_transforms(Services& svc, const Json&) {
  std::vector<Transform> before, after;
  auto changed = change(svc, [&](Settings& s) -> std::optional<std::string> {
    after = pipeline::transforms::builtin_transforms();
    std::set<std::string> builtin_ids;
    for (const auto& b : after) builtin_ids.insert(b.id);
    // Both tests are needed. An edited built-in no longer has the flag but is recognised by its
    // id, so it gives way to the catalog's version; an item still flagged whose id the catalog
    // lacks is dropped.
    for (const auto& t : s.transforms.items)
      if (!t.builtin && !builtin_ids.contains(t.id)) after.push_back(t);
    before = std::exchange(s.transforms.items, after);
    return std::nullopt;
  });
  if (!changed) return respond_string(changed.error());
  // Restored entries are registered with the catalog's shortcut, so one the user had put on a
  // built-in is replaced or removed.
  rebind(svc, before, after, HotkeyAction::transform);
  return answer_settings(svc);
}

PageAnswer set_auto_apply(Services& svc, const Json& a) {
  VX_ARG(id, args::optional_string("set_auto_apply", a, "transformId"));
  auto changed = change(svc, [&](Settings& s) -> std::optional<std::string> {
    // A missing id is valid and switches automatic application off; only an id that is given must
    // exist. The lookup runs under the settings lock, so the transform cannot be deleted between
    // test and write.
    if (id && std::none_of(s.transforms.items.begin(), s.transforms.items.end(),
                           [&](const Transform& t) { return t.id == *id; }))
      return fmt::format("unknown transform {}", *id);
    s.transforms.auto_apply = id;
    return std::nullopt;
  });
  if (!changed) return respond_string(changed.error());
  return answer_settings(svc);
}

PageAnswer set_also_apply(Services& svc, const Json& a) {
  VX_ARG(id, args::required_string("set_also_apply", a, "transformId"));
  VX_ARG(enabled, args::required_bool("set_also_apply", a, "enabled"));
  auto changed = change(svc, [&](Settings& s) -> std::optional<std::string> {
    if (std::none_of(s.transforms.items.begin(), s.transforms.items.end(), [&](const Transform& t) { return t.id == id; }))
      return fmt::format("unknown transform {}", id);
    // Removing before adding keeps the id from appearing twice. Enabling one already listed moves
    // it to the end: a, b, c with a enabled becomes b, c, a. Disabling stops after the removal.
    std::erase(s.transforms.also_apply, id);
    if (enabled) s.transforms.also_apply.push_back(id);
    return std::nullopt;
  });
  if (!changed) return respond_string(changed.error());
  return answer_settings(svc);
}

PageAnswer preview_rules(Services& svc, const Json& a) {
  VX_ARG(steps, args::required<std::vector<settings::Step>>("preview_rules", a, "steps", settings::read_steps));
  VX_ARG(text, args::required_string("preview_rules", a, "text"));
  // The steps must pass the same test as on saving, so the preview does not run a pattern that
  // cannot compile. An empty list is accepted here, unlike in save_transform.
  if (auto refused = validate_steps(steps)) return respond_string(*refused);
  return respond_json(Json(pipeline::transforms::rules::apply_steps(steps, text, svc.patterns)));
}

const std::vector<Named> kCommands{
    {"save_snippet", save_snippet},         {"delete_snippet", delete_snippet},
    {"set_snippets_enabled", set_snippets_enabled}, {"import_snippets", import_snippets},
    {"list_transforms", list_transforms},   {"save_transform", save_transform},
    {"delete_transform", delete_transform}, {"reset_transforms", reset_transforms},
    {"set_auto_apply", set_auto_apply},     {"set_also_apply", set_also_apply},
    {"preview_rules", preview_rules},
};

}  // namespace vorbellix::commands::snippet_commands
