/*
 * Answers which characters end a sentence under a given rule, from a compile-time table indexed by
 * the rule's enum value. A static check ties the row order to the enum, so the lookup needs no
 * search. The returned views point at string literals and stay valid for the whole run.
 */
#include "text/sentence_ends.hpp"

#include <array>
#include <utility>

namespace vorbellix::text {

namespace {

// `rule` is read only by the compile-time order check; the lookup goes by the row's position.
struct SentenceEndSet {
  SentenceEnd rule;
  std::u32string_view chars;
};

// In the order of the enum, so a rule's row is found by its value.
constexpr std::array kSentenceEnds = {
    SentenceEndSet{SentenceEnd::cut, U".!?\u2026\u3002\uFF01\uFF1F"},
    SentenceEndSet{SentenceEnd::word, U".!?\u2026"},
    SentenceEndSet{SentenceEnd::run, U".!?\u2026\u3002\uFF01\uFF1F\u061F"},
    SentenceEndSet{SentenceEnd::leading_comma, U".!?\u2026\u3002\uFF01\uFF1F\u061F\n"},
    SentenceEndSet{SentenceEnd::counted, U".!?\n\u3002\uFF01\uFF1F\u061F\u0964"},
    SentenceEndSet{SentenceEnd::before_cursor, U".!?\u061F\u2026\u3002\uFF01\uFF1F\uFF61\n"},
    SentenceEndSet{SentenceEnd::spaced, U".!?\u061F\u2026"},
    SentenceEndSet{SentenceEnd::unspaced, U"\u3002\uFF01\uFF1F\uFF61"},
    SentenceEndSet{SentenceEnd::capitalise_after_space, U".!?"},
    SentenceEndSet{SentenceEnd::capitalise_at_once, U"\n\u3002\uFF01\uFF1F"},
    SentenceEndSet{SentenceEnd::sentence_case, U".!?\n\u2026"},
    SentenceEndSet{SentenceEnd::leading_filler, U".!?\u2026:;\u061F\n"},
    SentenceEndSet{SentenceEnd::capital_guard, U".!?\u2026:\"\u00AB\n"},
};

constexpr bool in_enum_order() {
  for (std::size_t i = 0; i < kSentenceEnds.size(); ++i)
    if (std::to_underlying(kSentenceEnds[i].rule) != static_cast<int>(i)) return false;
  return true;
}
// The last enumerator plus one is the number of rules. A rule added after capital_guard has to
// take its place here, or a missing row would go unnoticed.
static_assert(in_enum_order() && kSentenceEnds.size() == std::to_underlying(SentenceEnd::capital_guard) + 1,
              "kSentenceEnds holds one row per SentenceEnd, in the order of the enum");

}  // namespace

std::u32string_view sentence_ends(SentenceEnd rule) {
  return kSentenceEnds[static_cast<std::size_t>(std::to_underlying(rule))].chars;
}

bool is_sentence_end(char32_t c, SentenceEnd rule) {
  // No set holds U+0000, so the cp 0 that last_char gives for an empty text is never a sentence
  // end.
  return sentence_ends(rule).find(c) != std::u32string_view::npos;
}

}  // namespace vorbellix::text
