/*
 * Helpers for swapping one text for another: one carries the old text's outer whitespace over to
 * the new, the other compares two texts loosely.
 */
#include "selection/internal/text.hpp"

#include "inject/fit.hpp"
#include "text/case.hpp"
#include "text/white_space.hpp"

namespace vorbellix::selection {

std::string keep_outer_whitespace(std::string_view new_text, std::string_view old_text) {
  const std::string_view start_trimmed = text::trim_start(old_text);
  // An all-whitespace old text would otherwise be added twice, as prefix and as suffix. In the
  // normal case old " a\n" with new "b " gives " b\n".
  if (start_trimmed.empty()) return std::string(old_text) + std::string(text::trim(new_text));
  std::string out(old_text.substr(0, old_text.size() - start_trimmed.size()));
  out += text::trim(new_text);
  out += old_text.substr(text::trim_end(old_text).size());
  return out;
}

bool same_text(std::string_view a, std::string_view b) {
  // One flag for both texts, so that both keys are lowercased by the same rules even if only one
  // has a Turkic letter.
  const bool turkic = text::has_turkic_letter(a) || text::has_turkic_letter(b);
  auto key = [turkic](std::string_view t) {
    return text::lowercase_text(inject::fit::strip_end_marks(text::trim(t)), turkic);
  };
  return key(a) == key(b);
}

}  // namespace vorbellix::selection
