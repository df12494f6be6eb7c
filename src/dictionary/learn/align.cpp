/*
 * Splits texts into words and finds the cheapest steps that turn one word list into another.
 * align_words trims the words both lists share exactly at each end, fills a cost table over the
 * folded cores of what remains, then walks the table backwards to recover the steps. similarity
 * makes pairing two close words cheaper than dropping one and adding the other. The words are
 * views into the caller's text, which must outlive them.
 */
#include "dictionary/learn/align.hpp"

#include <algorithm>
#include <cmath>

#include "dictionary/learn/keys.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::dictionary::learn {

namespace {

constexpr std::size_t kLongestMiddle = 400;
constexpr double kEpsilon = 1e-9;

bool alnum(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

}  // namespace

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size()) {
      const auto ch = text::decode_at(text, i);
      if (!text::is_white_space(ch.cp)) break;
      i += ch.len;
    }
    const std::size_t start = i;
    while (i < text.size()) {
      const auto ch = text::decode_at(text, i);
      if (text::is_white_space(ch.cp)) break;
      i += ch.len;
    }
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::string_view core_of(std::string_view word) {
  std::size_t start = 0;
  while (start < word.size()) {
    const auto ch = text::decode_at(word, start);
    if (alnum(ch.cp)) break;
    start += ch.len;
  }
  std::size_t end = word.size();
  while (end > start) {
    const std::size_t p = text::prev_char_start(word, end);
    if (alnum(text::decode_at(word, p).cp)) break;
    end = p;
  }
  // A word of punctuation alone gives an empty view, while marks inside a word stay: "don't,"
  // becomes "don't".
  return word.substr(start, end - start);
}

double similarity(std::string_view x, std::string_view y) {
  const std::string tx = translit_key(x);
  const std::string ty = translit_key(y);
  if (tx.empty() || ty.empty()) return 0;
  const double keys = 1 - edit_distance_ratio(tx, ty);
  const std::string sx = consonant_skeleton(tx);
  const std::string sy = consonant_skeleton(ty);
  const double skeletons = sx.empty() || sy.empty() ? 0 : 1 - edit_distance_ratio(sx, sy);
  return std::max(keys, skeletons);
}

std::optional<std::vector<AlignOp>> align_words(const std::vector<std::string_view>& a,
                                                const std::vector<std::string_view>& b) {
  if (a.empty() || b.empty()) return std::nullopt;
  std::size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
  // The suffix may not reach into the prefix. For "a b" against "a b b" the prefix takes two
  // words, the suffix none, and one inserted word remains.
  std::size_t s = 0;
  while (s < a.size() - p && s < b.size() - p && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
  const std::size_t m = a.size() - p - s;
  const std::size_t n = b.size() - p - s;
  // Checked after trimming, so a small edit in a very long text still aligns.
  if (std::max(m, n) > kLongestMiddle) return std::nullopt;

  std::vector<std::string> ka(m), kb(n);
  for (std::size_t i = 0; i < m; ++i) ka[i] = text::fold_key(core_of(a[p + i]));
  for (std::size_t j = 0; j < n; ++j) kb[j] = text::fold_key(core_of(b[p + j]));

  const std::size_t w = n + 1;
  std::vector<double> d((m + 1) * w);
  std::vector<double> sim(m * n, 0);
  auto at = [&](std::size_t i, std::size_t j) -> double& { return d[i * w + j]; };
  for (std::size_t i = 0; i <= m; ++i) at(i, 0) = static_cast<double>(i);
  for (std::size_t j = 0; j <= n; ++j) at(0, j) = static_cast<double>(j);
  for (std::size_t i = 1; i <= m; ++i) {
    for (std::size_t j = 1; j <= n; ++j) {
      // Equal keys cost nothing, and their sim entry stays 0 because the walk back tests the keys
      // first.
      if (ka[i - 1] == kb[j - 1]) {
        at(i, j) = at(i - 1, j - 1);
        continue;
      }
      const double sm = similarity(ka[i - 1], kb[j - 1]);
      sim[(i - 1) * n + (j - 1)] = sm;
      // A replacement costs 1 minus the similarity: 0.25 for words 0.75 alike, and 1 for unrelated
      // ones, still less than the 2 of a delete plus an insert.
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + 1 - sm});
    }
  }

  std::vector<AlignOp> steps;
  std::size_t i = m, j = n;
  while (i > 0 || j > 0) {
    if (i > 0 && j > 0 && ka[i - 1] == kb[j - 1]) {
      const bool same = core_of(a[p + i - 1]) == core_of(b[p + j - 1]);
      // Adding p turns an index in the middle into one in the full list. The trimmed words
      // themselves get no step.
      steps.push_back({same ? AlignKind::Same : AlignKind::Recase, p + i - 1, p + j - 1});
      --i, --j;
    } else if (i > 0 && j > 0 && std::abs(at(i, j) - (at(i - 1, j - 1) + 1 - sim[(i - 1) * n + (j - 1)])) <= kEpsilon) {
      steps.push_back({AlignKind::Replace, p + i - 1, p + j - 1});
      --i, --j;
    } else if (j == 0) {
      // The two border cases come before the insert test, which would otherwise read column j - 1
      // with j at 0.
      steps.push_back({AlignKind::Delete, p + i - 1, 0});
      --i;
    } else if (i == 0) {
      steps.push_back({AlignKind::Insert, 0, p + j - 1});
      --j;
    } else if (std::abs(at(i, j) - (at(i, j - 1) + 1)) <= kEpsilon) {
      // On equal cost an insert is taken before a delete while walking backwards, so after the
      // reversal the deletes stand first.
      steps.push_back({AlignKind::Insert, 0, p + j - 1});
      --j;
    } else {
      steps.push_back({AlignKind::Delete, p + i - 1, 0});
      --i;
    }
  }
  std::reverse(steps.begin(), steps.end());
  return steps;
}

}  // namespace vorbellix::dictionary::learn
