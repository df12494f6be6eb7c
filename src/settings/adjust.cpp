#include "settings/adjust.hpp"

namespace vorbellix::settings::adjust {

bool refresh_shipped_transforms(Settings&) { return false; }

bool repair_shortcuts(Settings& s) {
  for (auto& snippet : s.snippets.items)
    if (snippet.hotkey && snippet.hotkey->empty()) snippet.hotkey.reset();
  for (auto& t : s.transforms.items)
    if (t.hotkey && t.hotkey->empty()) t.hotkey.reset();
  return false;
}

}  // namespace vorbellix::settings::adjust
