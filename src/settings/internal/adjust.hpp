#pragma once
// The load-time adjustments that run on a freshly read tree, in this order: the refresh of
// copies of shipped transforms, then the shortcut repair pass (which ends by turning empty
// snippet and transform shortcuts into none). Each tells whether it changed the tree.
#include "settings/settings.hpp"

namespace vorbellix::settings::adjust {

bool refresh_shipped_transforms(Settings& s);
bool repair_shortcuts(Settings& s);

}  // namespace vorbellix::settings::adjust
