#pragma once
// The load-time refresh of stored copies of the shipped transforms. A copy is recognised by being
// equal to a shipped transform (flag it) or by still carrying an instruction text that an earlier
// release shipped (bring it up to date); a flagged copy gets the current text, name, description
// and spoken-code flag. Its kind, steps, model and shortcut stay as stored.
#include <span>
#include <string_view>

#include "settings/settings.hpp"

namespace vorbellix::settings::transform_refresh {

struct EarlierPrompt {
  std::string_view id;
  std::string_view system;
};

// Every earlier shipped instruction text with the id of its transform.
std::span<const EarlierPrompt> earlier_prompts();

// Whether the transform's `system` is, byte for byte, an earlier shipped text of its id.
bool is_earlier_prompt(const Transform& t);

// Whether a shipped transform equals `t` in id, system, name, description, kind and steps (model,
// shortcut and the two flags do not count). What the transform-saving command stores in `builtin`.
bool matches_shipped_transform(const Transform& t);

// Tells whether any item was changed.
bool refresh_shipped_transforms(Settings& s);

}  // namespace vorbellix::settings::transform_refresh
