#pragma once
// PLACEHOLDER, to be replaced: the load-time repairs that other code owns (the refresh of copies
// of shipped transforms, and the shortcut repair pass in hotkey::manager). Until they land these
// change nothing but the null-ing of empty snippet and transform shortcuts that the repair pass
// ends with. Each tells whether it changed the tree.
#include "settings/settings.hpp"

namespace vorbellix::settings::adjust {

bool refresh_shipped_transforms(Settings& s);
bool repair_shortcuts(Settings& s);

}  // namespace vorbellix::settings::adjust
