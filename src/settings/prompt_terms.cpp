/*
 * Copies the words out of an enabled dictionary for use in prompts; repeated terms are not
 * filtered out.
 */
#include "settings/prompt_terms.hpp"

namespace vorbellix::settings {

std::vector<std::string> dictionary_prompt_terms(const Dictionary& dictionary) {
  std::vector<std::string> out;
  if (!dictionary.enabled) return out;
  out.reserve(dictionary.terms.size());
  for (const auto& t : dictionary.terms) out.push_back(t.term);
  return out;
}

}  // namespace vorbellix::settings
