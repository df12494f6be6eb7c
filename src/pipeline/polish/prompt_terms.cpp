/*
 * Collects the dictionary's terms for a prompt, in stored order; a dictionary that is switched off
 * yields an empty list.
 */
#include "pipeline/polish/prompt_terms.hpp"

namespace vorbellix::pipeline::polish {

std::vector<std::string> dictionary_prompt_terms(const settings::Dictionary& dictionary) {
  std::vector<std::string> out;
  if (!dictionary.enabled) return out;
  out.reserve(dictionary.terms.size());
  for (const auto& t : dictionary.terms) out.push_back(t.term);
  return out;
}

}  // namespace vorbellix::pipeline::polish
