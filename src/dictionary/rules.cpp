/*
 * Runs the text passes over one string in a fixed order, each pass working on the output of the
 * one before; the version without lists also serves for shaping a single language run.
 */
#include "dictionary/internal/rules.hpp"

#include "dictionary/formatting/lists.hpp"
#include "dictionary/internal/disfluency/pass.hpp"
#include "dictionary/internal/formatting/hesitations.hpp"
#include "dictionary/internal/formatting/sentences.hpp"
#include "dictionary/internal/formatting/structure.hpp"

namespace vorbellix::dictionary {

std::string apply_rules_without_lists(std::string_view text, std::optional<std::string_view> language) {
  std::string t = formatting::remove_hesitations(text, language);
  t = formatting::remove_leading_fillers(t, language);
  t = formatting::apply_spoken_punctuation(t, language);
  t = formatting::collapse_spaces(t);
  t = disfluency::remove_disfluencies(t, language);
  return formatting::collapse_spaces(t);
}

std::string apply_rules(std::string_view text, bool smart_formatting, std::optional<std::string_view> language) {
  if (text.empty() || !smart_formatting) return std::string(text);
  std::string t = apply_rules_without_lists(text, language);
  // Capitals are set again after the list markers, because that pass may rewrite the text the
  // first round saw, and the spoken lists are joined last.
  t = formatting::capitalize_sentences(t, language);
  t = formatting::apply_list_markers(t);
  t = formatting::capitalize_sentences(t, language);
  return formatting::join_spoken_lists(t, language);
}

}  // namespace vorbellix::dictionary
