// The languages live translation can translate into, in the order the pickers list them.
#include <array>

#include "meeting/translate/translate.hpp"

namespace vorbellix::meeting::translate {

namespace {

// The two Chinese codes contain a hyphen, which the worker's own_text takes as a sign that a
// line's language code cannot settle the match.
constexpr std::array<TranslationTarget, 23> kTargets{{
    {"ar", "Arabic"},     {"bn", "Bengali"},  {"cs", "Czech"},     {"da", "Danish"},    {"de", "German"},
    {"en", "English"},    {"es", "Spanish"},  {"fr", "French"},    {"hi", "Hindi"},     {"it", "Italian"},
    {"ja", "Japanese"},   {"ko", "Korean"},   {"mr", "Marathi"},   {"nl", "Dutch"},     {"pl", "Polish"},
    {"pt", "Portuguese"}, {"ru", "Russian"},  {"sv", "Swedish"},   {"tr", "Turkish"},   {"uk", "Ukrainian"},
    {"ur", "Urdu"},       {"zh-Hans", "Chinese (Simplified)"},     {"zh-Hant", "Chinese (Traditional)"},
}};

}  // namespace

std::span<const TranslationTarget> translation_targets() { return kTargets; }

// The match is exact and case-sensitive: "de" finds German, while "DE" or "de-AT" yields nullptr.
// The pointer aims into the static table, so it stays valid for the whole run.
const TranslationTarget* find_translation_target(std::string_view code) {
  for (const TranslationTarget& t : kTargets)
    if (t.code == code) return &t;
  return nullptr;
}

}  // namespace vorbellix::meeting::translate
