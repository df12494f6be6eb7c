/*
 * Finds key combinations that several settings share and leaves each with its first holder.
 * repair_shortcuts records the combinations in use, then walks the global shortcuts, the snippets
 * and the transforms in that order, passing one growing `claimed` list along. A later duplicate
 * moves to a free fallback if it is global and is cleared otherwise. The tree is changed in place.
 */
#include "settings/internal/shortcut_repair.hpp"

#include <algorithm>
#include <optional>

#include "core/log.hpp"
#include "hotkey/keyhook.hpp"
#include "text/white_space.hpp"

namespace vorbellix::settings::shortcut_repair {

namespace {

bool holds(const std::vector<std::string>& list, const std::string& key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// The global shortcuts in the order the used list is built ("mark" counts as used there but is
// never examined: it is registered only while a meeting runs).
std::vector<const std::string*> global_texts(const Hotkeys& h) {
  return {&h.primary.combo, &h.secondary.combo, &h.cancel,   &h.repolish_last,     &h.scratchpad,
          &h.paste_last,    &h.undo_edit,       &h.command_mode, &h.notetaker,     &h.assistant,
          &h.mark,          &h.translate,       &h.translate_selection};
}

// The global shortcuts in the order they are examined; the earlier one keeps a shared
// combination, so the dictation keys win over everything else.
std::vector<std::string*> examined_texts(Hotkeys& h) {
  // These point into h, so a repair writes straight into the tree.
  return {&h.primary.combo, &h.secondary.combo, &h.cancel,       &h.command_mode,
          &h.undo_edit,     &h.paste_last,      &h.repolish_last, &h.notetaker,
          &h.assistant,     &h.translate,       &h.translate_selection, &h.scratchpad};
}

}  // namespace

void repair_default_shortcut(std::string& text, bool may_move, std::vector<std::string>& claimed,
                             const std::vector<std::string>& used, bool& changed) {
  // A text that yields no key stays as it is and claims nothing.
  const auto key = hotkey::keyhook::combo_key(text);
  if (!key) return;
  if (!holds(claimed, *key)) {
    claimed.push_back(*key);
    return;
  }
  std::optional<std::string_view> fallback;
  if (may_move) {
    // `claimed` covers what earlier entries hold, including fallbacks just handed out; `used`
    // covers entries not yet examined. If three global shortcuts share a combination, the second
    // takes the first free fallback and the third the next.
    for (std::string_view candidate : kFallbacks) {
      const auto candidate_key = hotkey::keyhook::combo_key(candidate);
      if (candidate_key && !holds(claimed, *candidate_key) && !holds(used, *candidate_key)) {
        fallback = candidate;
        claimed.push_back(*candidate_key);
        break;
      }
    }
  }
  // Must come before the assignment, since the message names the old combination.
  core::log::warn(kLogTarget, "shortcut {} was used twice; moved to {}", text, fallback ? *fallback : "nothing");
  text = fallback ? std::string(*fallback) : std::string();
  changed = true;
}

std::vector<std::string> used_combos(const Settings& s) {
  std::vector<std::string> used;
  auto add = [&used](const std::string& text) {
    if (text::is_blank(text)) return;
    if (auto key = hotkey::keyhook::combo_key(text)) used.push_back(std::move(*key));
  };
  for (const std::string* text : global_texts(s.hotkeys)) add(*text);
  for (const auto& snippet : s.snippets.items)
    if (snippet.hotkey) add(*snippet.hotkey);
  for (const auto& t : s.transforms.items)
    if (t.hotkey) add(*t.hotkey);
  return used;
}

bool repair_shortcuts(Settings& s) {
  // Taken before the first repair, so that a fallback cannot take a combination that a later
  // snippet or transform still holds.
  const std::vector<std::string> used = used_combos(s);
  std::vector<std::string> claimed;
  bool changed = false;
  for (std::string* text : examined_texts(s.hotkeys)) repair_default_shortcut(*text, true, claimed, used, changed);
  for (auto& snippet : s.snippets.items)
    if (snippet.hotkey) repair_default_shortcut(*snippet.hotkey, false, claimed, used, changed);
  for (auto& t : s.transforms.items)
    if (t.hotkey) repair_default_shortcut(*t.hotkey, false, claimed, used, changed);

  // A cleared shortcut is an empty string until here; these loops turn it into "no shortcut"
  // without touching `changed`.
  for (auto& snippet : s.snippets.items)
    if (snippet.hotkey && snippet.hotkey->empty()) snippet.hotkey.reset();
  for (auto& t : s.transforms.items)
    if (t.hotkey && t.hotkey->empty()) t.hotkey.reset();
  return changed;
}

}  // namespace vorbellix::settings::shortcut_repair
