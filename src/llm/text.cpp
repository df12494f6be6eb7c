/*
 * Turns fixed tables and a word budget into small answers about a text, keeping no state between
 * calls. Language names come from a linear lookup, samples are cut at a byte offset and then
 * trimmed, and spoken code is found by searching a lower-cased copy and checking the characters
 * around each hit.
 */
#include "llm/text.hpp"

#include <array>
#include <utility>

#include "dictionary/word_budget.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::llm {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kLanguages{{
    {"en", "English"}, {"ru", "Russian"}, {"uk", "Ukrainian"}, {"de", "German"},
    {"fr", "French"}, {"es", "Spanish"}, {"pt", "Portuguese"}, {"it", "Italian"},
    {"pl", "Polish"}, {"nl", "Dutch"}, {"tr", "Turkish"}, {"ar", "Arabic"},
    {"zh", "Chinese"}, {"ja", "Japanese"}, {"ko", "Korean"}, {"hi", "Hindi"},
}};

// Entries must be in lower case, because they are compared byte by byte with lower-cased text;
// that is also why the spellings with "ё" and "е" both appear.
constexpr std::array<std::string_view, 34> kSpokenCode{
    "dash", "double dash", "slash", "backslash", "dot", "underscore", "snake case", "camel case", "pascal case",
    "kebab case", "screaming case", "at file", "equals", "open paren", "close paren", "open bracket",
    "close bracket", "open brace", "close brace", "backtick", "tilde", "pipe", "ampersand", "asterisk",
    "hash sign", "greater than", "less than", "слэш", "слеш", "дефис", "нижнее подчёркивание",
    "нижнее подчеркивание", "снейк кейс", "кэмел кейс",
};

bool is_alphanumeric(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

}  // namespace

std::optional<std::string_view> language_name(std::string_view code) {
  // Without a separator the whole code is kept, so "de" and "de-AT" both look up "de"; the match
  // is case-sensitive.
  const std::string_view language = code.substr(0, code.find_first_of("-_"));
  for (const auto& [c, name] : kLanguages)
    if (c == language) return name;
  return std::nullopt;
}

std::string clip_writing_samples(std::string_view text) {
  const auto end = dictionary::word_budget_end(text, kWritingSamplesBudget);
  return std::string(text::trim(text.substr(0, end.value_or(text.size()))));
}

bool has_spoken_code(std::string_view text) {
  const std::string lower = text::lowercase_text(text, false);
  const std::string_view t = lower;
  for (const auto phrase : kSpokenCode) {
    // A rejected hit moves the search on by one byte: in "dashboard dash" the hit at 0 fails on
    // the "b" after it, the one at 10 passes.
    for (std::size_t at = t.find(phrase); at != std::string_view::npos; at = t.find(phrase, at + 1)) {
      const std::size_t end = at + phrase.size();
      if (at > 0 && is_alphanumeric(text::decode_at(t, text::prev_char_start(t, at)).cp)) continue;
      if (end < t.size() && is_alphanumeric(text::decode_at(t, end).cp)) continue;
      return true;
    }
  }
  return false;
}

}  // namespace vorbellix::llm
