/*
 * Loads how often each dictionary term was used into a local ranking and hands it to the slot in
 * one step, so a failed read never leaves a partly filled ranking there.
 */
#include "pipeline/term_ranking.hpp"

#include <algorithm>
#include <memory>

#include "core/log.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "dictionary/prompt_terms.hpp"

namespace vorbellix::pipeline {

namespace {
constexpr std::string_view kTarget = "vorbellix_lib::pipeline::term_ranking";
}  // namespace

void dictionary_term_ranking(db::Connection& history, dictionary::TermRankingSlot& slot) {
  dictionary::TermRanking ranking;
  auto read = db::query_all(history, "SELECT term, uses FROM term_uses", {}, [&](const db::Row& row) -> db::Status {
    auto term = VX_TRY(row.get<std::string>(0));
    const auto uses = VX_TRY(row.get<std::int64_t>(1));
    // Negative counts become 0, as the cast would turn -1 into a huge number; a repeated term
    // keeps its last row's count.
    ranking[std::move(term)] = static_cast<std::uint64_t>(std::max<std::int64_t>(uses, 0));
    return {};
  });
  if (!read) {
    core::log::warn(kTarget, "could not read the dictionary term counts: {}", read.error().message());
    return;
  }
  // Counted before the move below gives the ranking away.
  const std::size_t counted = ranking.size();
  slot.set(std::make_shared<const dictionary::TermRanking>(std::move(ranking)));
  core::log::info(kTarget, "dictionary terms ranked by use ({} counted)", counted);
}

}  // namespace vorbellix::pipeline
