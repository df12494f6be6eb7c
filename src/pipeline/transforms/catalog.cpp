/*
 * Chooses which transforms a dictation runs, as an ordered list of ids, and turns an id into its
 * transform.
 */
#include "pipeline/transforms/catalog.hpp"

#include <algorithm>

#include "text/white_space.hpp"

namespace vorbellix::pipeline::transforms {

settings::Transform find_transform(std::string_view id, const std::vector<settings::Transform>& list) {
  for (const settings::Transform& t : list) {
    if (t.id == id) return t;
  }
  std::vector<settings::Transform> shipped = builtin_transforms();
  for (settings::Transform& t : shipped) {
    if (t.id == id) return std::move(t);
  }
  // An id that matches nothing gets the first shipped transform, so the shipped list must never be
  // empty.
  return std::move(shipped.front());
}

std::vector<std::string> transforms_for_dictation(const settings::Transforms& section, const settings::Mode* mode) {
  std::vector<std::string> ids;
  const auto add = [&ids](std::string_view id) {
    if (text::is_blank(id) || std::find(ids.begin(), ids.end(), id) != ids.end()) return;
    ids.emplace_back(id);
  };
  if (section.auto_apply) add(*section.auto_apply);
  if (mode) add(mode->polish_prompt_id);
  for (const settings::Transform& t : section.items) {
    // Walking the items, not also_apply, sets the order and drops ids that are not in the list.
    if (std::find(section.also_apply.begin(), section.also_apply.end(), t.id) != section.also_apply.end()) add(t.id);
  }
  return ids;
}

}  // namespace vorbellix::pipeline::transforms
