#pragma once
// The load-time shortcut repair: no two shortcuts of the settings may share one key combination.
// Shortcuts are examined in a fixed order and the first to claim a combination keeps it; a later
// one of the twelve global shortcuts moves to the first free fallback, any other later one (a
// snippet's or a transform's) loses its shortcut. Texts that do not parse are neither changed nor
// claimed.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.hpp"

namespace vorbellix::settings::shortcut_repair {

// The clash warnings go where the hotkey service logs.
inline constexpr std::string_view kLogTarget = "vorbellix_lib::hotkey::manager";

// Tried in this order; a fallback is free when no shortcut of the settings uses its combination
// and the pass has not claimed it.
inline constexpr std::array<std::string_view, 4> kFallbacks = {"Opt+Shift+E", "Opt+Shift+K", "Ctrl+Opt+E", "Ctrl+Opt+K"};

// One step of the pass. `claimed` holds the comparison keys claimed so far and grows; `used` holds
// the comparison key of every shortcut text of the settings and stays fixed for the pass.
// `changed` is set when the text was replaced.
void repair_default_shortcut(std::string& text, bool may_move, std::vector<std::string>& claimed,
                             const std::vector<std::string>& used, bool& changed);

// The comparison keys of every non-blank, parsable shortcut of the tree, in the pass's order.
std::vector<std::string> used_combos(const Settings& s);

// The whole pass. Afterwards an empty snippet or transform shortcut is absent; that alone does not
// count as a change. Tells whether a shortcut was moved or cleared.
bool repair_shortcuts(Settings& s);

}  // namespace vorbellix::settings::shortcut_repair
