#pragma once
// The "dictionary" section: terms that dictation must spell right and fixed replacements.
#include <string>
#include <vector>

#include "settings/json_types.hpp"

namespace vorbellix::settings {

struct Term {
  std::string term;
  std::vector<std::string> variants;  // misheard forms that stand for `term`

  bool operator==(const Term&) const = default;
};

struct Replacement {
  std::string from;
  std::string to;

  bool operator==(const Replacement&) const = default;
};

struct Dictionary {
  bool enabled = true;
  std::vector<Term> terms;
  std::vector<Replacement> replacements;
  bool learn_from_edits = true;

  bool operator==(const Dictionary&) const = default;
};

[[nodiscard]] De<Term> read_term(const Json& v);
[[nodiscard]] De<Replacement> read_replacement(const Json& v);
[[nodiscard]] De<Dictionary> read_dictionary(const Json& v);
OrderedJson write_json(const Term& t);
OrderedJson write_json(const Replacement& r);
OrderedJson write_json(const Dictionary& d);

}  // namespace vorbellix::settings
