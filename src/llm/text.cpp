#include "llm/text.hpp"

#include <array>
#include <utility>

#include "core/white_space.hpp"
#include "dictionary/word_budget.hpp"

namespace vorbellix::llm {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kLanguages{{
    {"en", "English"}, {"ru", "Russian"}, {"uk", "Ukrainian"}, {"de", "German"},
    {"fr", "French"}, {"es", "Spanish"}, {"pt", "Portuguese"}, {"it", "Italian"},
    {"pl", "Polish"}, {"nl", "Dutch"}, {"tr", "Turkish"}, {"ar", "Arabic"},
    {"zh", "Chinese"}, {"ja", "Japanese"}, {"ko", "Korean"}, {"hi", "Hindi"},
}};

}  // namespace

std::optional<std::string_view> language_name(std::string_view code) {
  const std::string_view language = code.substr(0, code.find_first_of("-_"));
  for (const auto& [c, name] : kLanguages)
    if (c == language) return name;
  return std::nullopt;
}

std::string clip_writing_samples(std::string_view text) {
  const auto end = dictionary::word_budget_end(text, kWritingSamplesBudget);
  return std::string(core::white_space::trim(text.substr(0, end.value_or(text.size()))));
}

}  // namespace vorbellix::llm
