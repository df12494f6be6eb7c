/*
 * Measures how far apart two texts are as edit distance over length, so a lower result means more
 * alike: "cat" and "cart" differ by one insertion, giving 1 / 4 = 0.25.
 */
#include "dictionary/similarity.hpp"

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "text/utf8.hpp"

namespace vorbellix::dictionary {

double text_similarity(std::string_view a, std::string_view b) {
  const std::u32string x = text::to_u32(a);
  const std::u32string y = text::to_u32(b);
  const std::size_t longer = std::max(x.size(), y.size());
  // Guards the division below when both texts are empty.
  if (longer == 0) return 0.0;
  // One row of the distance table at a time.
  std::vector<std::size_t> row(y.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= x.size(); ++i) {
    // `diagonal` keeps the previous row's value at j - 1, which the single row has already
    // overwritten.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return static_cast<double>(row[y.size()]) / static_cast<double>(longer);
}

}  // namespace vorbellix::dictionary
