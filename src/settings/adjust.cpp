/*
 * Passes each load-time repair of the settings tree on to the module that does it and returns that
 * module's answer.
 */
#include "settings/internal/adjust.hpp"

#include "settings/internal/shortcut_repair.hpp"
#include "settings/internal/transform_refresh.hpp"

namespace vorbellix::settings::adjust {

bool refresh_shipped_transforms(Settings& s) { return transform_refresh::refresh_shipped_transforms(s); }

bool repair_shortcuts(Settings& s) { return shortcut_repair::repair_shortcuts(s); }

}  // namespace vorbellix::settings::adjust
