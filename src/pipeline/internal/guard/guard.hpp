#pragma once
// Holds a clean-up model to the speaker's words: it accepts the model's answer, possibly with some
// of the speaker's own words put back, or rejects it with a reason, in which case the clean-up goes
// on with the spoken text. Pure apart from its log lines.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pipeline/internal/guard/align.hpp"
#include "settings/transforms.hpp"

namespace vorbellix::pipeline::guard {

enum class GuardReason : std::uint8_t {
  InventsAList = 0,
  Translated = 1,
  TranslatedPart = 2,
  ChangedTooMuch = 3,
  ForeignWord = 4,
  InventedTerm = 5,
  InventedPath = 6,
  InventedNumber = 7,
  SwappedWords = 8,
};

std::string_view reason_name(GuardReason reason);

struct Accept {
  std::string text;
  bool operator==(const Accept&) const = default;
};
struct Reject {
  GuardReason reason;
  bool operator==(const Reject&) const = default;
};
using GuardOutcome = std::variant<Accept, Reject>;

// An input word range and an output word range of an alignment.
using Span = Gap;
struct CountedSpan {
  Span span;
  std::size_t count = 0;
};

GuardOutcome check_cleanup(std::string_view spoken, std::string_view model, const settings::Transform& transform,
                           std::span<const std::string> domain_terms);

// The guard of a clean-up whose input was cut to the model's word budget: the model saw only
// `seen`, so its answer is judged against that, and the words after the cut (`tail`, exactly as
// spoken) follow the accepted answer, so no spoken word is lost to the cut.
GuardOutcome check_cleanup_of_cut(std::string_view seen, std::string_view tail, std::string_view model,
                                  const settings::Transform& transform, std::span<const std::string> domain_terms);

// Writes the rejection line when there is a reason.
bool log_rejection(std::optional<GuardReason> reason, std::string_view spoken, std::string_view model);

// Walks the lines of a text; the guard reads list lines from it one at a time.
struct LineCursor {
  std::string_view text;
  std::size_t pos = 0;
  std::optional<std::string_view> next();
};
std::optional<std::string> find_invented_item(LineCursor& lines, std::span<const std::vector<std::string>> known);

std::optional<GuardReason> check_gaps(const Alignment& alignment, std::string_view output,
                                      std::span<const std::string> domain_terms);
std::vector<Span> transliteration_spans(const Alignment& alignment);
std::vector<CountedSpan> substitution_spans(const Alignment& alignment);
std::string restore_spans(const Alignment& alignment, std::string_view spoken, std::string_view model,
                          std::span<const Span> spans);
bool recheck(std::string_view text, std::span<const std::string> domain_terms, const Alignment& alignment);
// The byte range of the next path-like or option-like word at or after `cursor`, which moves past it.
std::optional<std::pair<std::size_t, std::size_t>> next_path_like(std::string_view text, std::size_t& cursor);

}  // namespace vorbellix::pipeline::guard
