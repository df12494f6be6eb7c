#pragma once
// Which dictionary terms a prompt to a language model may carry: each term once, the terms the user
// says most often first, at most 50. The ranking comes from the term use counts, which are read from
// the history now and then and published to the dictation's slot as one whole map.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorbellix::dictionary {

inline constexpr std::size_t kMaxPromptTerms = 50;

// Term text (as stored) to the number of dictations that used it.
using TermRanking = std::unordered_map<std::string, std::uint64_t>;

// The ranking last published, absent until the counts have been read once. Replacing it never waits
// for a reader's sort: readers keep the map they took.
class TermRankingSlot {
 public:
  [[nodiscard]] std::shared_ptr<const TermRanking> get() const;
  void set(std::shared_ptr<const TermRanking> ranking);

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const TermRanking> ranking_;
};

// The unique, non-blank terms in settings order, sorted stably by use count (highest first) when a
// ranking is given, cut to the first 50. Logs the dictionary's size once per change when it holds
// more terms than a prompt takes.
std::vector<std::string> prompt_terms(std::span<const std::string> terms, const TermRanking* ranking);

}  // namespace vorbellix::dictionary
