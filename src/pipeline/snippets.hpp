#pragma once
// Spoken snippets: a dictated trigger is replaced by the snippet's body, whose variables {date},
// {time}, {app} and {clipboard} are filled at the moment of use. Pure functions.

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "settings/snippets.hpp"

namespace vorbellix::pipeline::snippets {

// Collected once per use, so every expansion of one dictation sees the same values.
struct SnippetVariables {
  std::string date;
  std::string time;
  std::string app;
  std::string clipboard;
};

std::string expand_variables(std::string_view text, const SnippetVariables& variables);

// The date as written in the language of the tag ("14 December 2026", "14. Dezember 2026",
// "2026年12月14日"); English for a language without its own form.
std::string format_long_date(std::chrono::year_month_day date, std::string_view language);

}  // namespace vorbellix::pipeline::snippets

namespace vorbellix::pipeline {

// Replaces each spoken trigger (whole words, any letter case, longest trigger first at one place)
// by its snippet's expanded body; an inserted body is never scanned again.
std::string expand_snippets(std::string_view text, std::span<const settings::Snippet> snippets,
                            const snippets::SnippetVariables& variables);

}  // namespace vorbellix::pipeline
