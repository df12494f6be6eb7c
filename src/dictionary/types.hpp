#pragma once
// The plain data the dictionary passes read: the user's terms (a correct form and the ways a
// speech engine mishears it), fixed replacements, and whether the dictionary is on at all. The
// settings tree holds the stored form; a caller copies the three fields it needs into these.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorbellix::dictionary {

struct Term {
  std::string term;
  std::vector<std::string> variants;
};

struct Replacement {
  std::string from;
  std::string to;
};

struct Dictionary {
  bool enabled = true;
  std::vector<Term> terms;
  std::vector<Replacement> replacements;
};

// One (from, to) pair of a replacement list; it borrows the texts of the dictionary it was built
// from and must not outlive it.
struct ReplacementPair {
  std::string_view from;
  std::string_view to;
  bool operator==(const ReplacementPair&) const = default;
};

// The new text of a pass and the number of changes it made.
struct PassResult {
  std::string text;
  std::size_t changes = 0;
};

}  // namespace vorbellix::dictionary
