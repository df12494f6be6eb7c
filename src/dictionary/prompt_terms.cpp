/*
 * Picks the terms that go into a prompt and hands out the ranking that orders them. The slot
 * passes a shared, read-only map between threads, and prompt_terms takes a plain pointer to it, so
 * the caller must hold the shared pointer during the call.
 */
#include "dictionary/prompt_terms.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_set>

#include "core/log.hpp"
#include "text/white_space.hpp"

namespace vorbellix::dictionary {

namespace {

constexpr std::string_view kLogTarget = "vorbellix_lib::dictionary";

// Number of unique terms most recently reported in the log.
std::atomic<std::size_t> last_logged_size{0};

}  // namespace

std::shared_ptr<const TermRanking> TermRankingSlot::get() const {
  std::shared_lock lock(mutex_);
  // The copy made under the lock keeps this map alive after a later set has replaced it.
  return ranking_;
}

void TermRankingSlot::set(std::shared_ptr<const TermRanking> ranking) {
  std::unique_lock lock(mutex_);
  ranking_ = std::move(ranking);
}

std::vector<std::string> prompt_terms(std::span<const std::string> terms, const TermRanking* ranking) {
  // Pointers into the caller's terms let the sort move no strings; just the chosen ones are copied
  // at the end.
  std::vector<const std::string*> unique;
  unique.reserve(terms.size());
  std::unordered_set<std::string_view> taken;
  for (const std::string& term : terms) {
    if (text::is_blank(term) || !taken.insert(term).second) continue;
    unique.push_back(&term);
  }

  if (unique.size() > kMaxPromptTerms) {
    // The exchange returns the size logged before, so an unchanged size stays silent.
    const std::size_t previous = last_logged_size.exchange(unique.size());
    if (previous != unique.size()) {
      core::log::info(kLogTarget, "dictionary: {} of {} terms in the prompt", kMaxPromptTerms, unique.size());
    }
  }

  if (ranking) {
    auto count_of = [&](const std::string* term) -> std::uint64_t {
      const auto it = ranking->find(*term);
      // Terms missing from the ranking count as 0 and follow the used ones in their original
      // order.
      return it == ranking->end() ? 0 : it->second;
    };
    std::stable_sort(unique.begin(), unique.end(),
                     [&](const std::string* a, const std::string* b) { return count_of(a) > count_of(b); });
  }

  std::vector<std::string> result;
  const std::size_t n = std::min(unique.size(), kMaxPromptTerms);
  result.reserve(n);
  for (std::size_t i = 0; i < n; ++i) result.push_back(*unique[i]);
  return result;
}

}  // namespace vorbellix::dictionary
