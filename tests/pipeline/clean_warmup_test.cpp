/*
 * Pins what may be prepared before the dictation has ended. From the transforms that will run and
 * the settings, prompt_warmup names the step whose prompt is read ahead and the model for it, and
 * clean_ahead_step names the step whose sentences can be cleaned during speech. Both give an index
 * into the list, or nothing. starting_transforms and cleanup_on cover the inputs to such choices:
 * which transforms a dictation starts with and whether the clean-up is on at all.
 */
#include "pipeline/internal/clean_warmup.hpp"

#include <gtest/gtest.h>

#include "pipeline/transforms/catalog.hpp"

namespace vorbellix::pipeline {
namespace {

using settings::Transform;
using List = std::vector<Transform>;

Transform builtin(std::string_view id) { return transforms::find_transform(id, {}); }
// Keeps the id and text of the shipped transform and clears just the flag, which shows whether a
// rule looks at the id alone.
Transform edited(std::string_view id) {
  Transform t = builtin(id);
  t.builtin = false;
  return t;
}
Transform rules() {
  Transform t;
  t.id = "my_rules";
  t.kind = settings::TransformKind::Rules;
  return t;
}
Transform own_model(std::string_view id, std::string provider, std::string model) {
  Transform t = builtin(id);
  t.model = settings::ModelPair{std::move(provider), std::move(model)};
  return t;
}
Transform spoken_code(std::string_view id) {
  Transform t = builtin(id);
  t.needs_spoken_code = true;
  return t;
}

// The default "m" is the model in the expected pairs of rows that name none.
settings::Settings with_polish(std::string provider, std::string model = "m") {
  settings::Settings s;
  s.polish.enabled = true;
  s.polish.provider = std::move(provider);
  s.polish.model = std::move(model);
  return s;
}

// The index counts the whole list, skipped steps included: with a rules step before clean the
// result is 1. In clean then casual it is 1 as well, since casual takes over the cleaning. The
// search ends at the first step that calls a model: clean on "openai" gives nothing, even though
// the bullets step behind it has "ollama".
TEST(CleanWarmup, ThePromptReadAheadTakesTheFirstModelStepOfAWarmableProvider) {
  struct Row {
    const char* name;
    List list;
    settings::Settings settings;
    std::optional<PromptWarmup> expected;
  };
  const Row rows[] = {
      {"Ollama and clean", {builtin("clean")}, with_polish("ollama", "llama3"), PromptWarmup{0, {"ollama", "llama3"}}},
      {"rules steps are passed over", {rules(), builtin("clean")}, with_polish("ollama"), PromptWarmup{1, {"ollama", "m"}}},
      {"a covered clean is passed over", {builtin("clean"), builtin("casual")}, with_polish("ollama"),
       PromptWarmup{1, {"ollama", "m"}}},
      {"spoken-code steps are passed over", {spoken_code("code"), builtin("clean")}, with_polish("ollama"),
       PromptWarmup{1, {"ollama", "m"}}},
      {"the step's own model wins", {own_model("clean", "ollama", "qwen")}, with_polish("openai"),
       PromptWarmup{0, {"ollama", "qwen"}}},
      {"the hosted service is not warmed", {builtin("clean")}, with_polish("vorbellix.api"), std::nullopt},
      {"a key provider is not warmed", {builtin("clean")}, with_polish("openai"), std::nullopt},
      {"a local model that is not downloaded", {builtin("clean")}, with_polish("local.llama", "gemma-4-e4b-it"),
       std::nullopt},
      {"only the first model step counts", {builtin("clean"), own_model("bullets", "ollama", "x")},
       with_polish("openai"), std::nullopt},
      {"no steps", {}, with_polish("ollama"), std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(prompt_warmup(row.list, row.settings), row.expected) << row.name;
}

// Stricter than the warm-up about the list: a rules step in front rules it out, because the
// cleaned sentences would not have gone through that rule. An edited clean is out as well. It is
// looser about the provider, as "openai" is accepted here.
TEST(CleanWarmup, TheCleanAheadStepIsABuiltInCleanOrTechnicalStepOffTheHostedService) {
  struct Row {
    const char* name;
    List list;
    std::string provider;
    std::optional<std::size_t> expected;
  };
  const Row rows[] = {
      {"built-in clean", {builtin("clean")}, "ollama", 0},
      {"built-in technical needs spoken code", {builtin("technical")}, "openai", std::nullopt},
      {"a key provider", {builtin("clean")}, "openai", 0},
      {"casual is not cleaned ahead", {builtin("casual")}, "ollama", std::nullopt},
      {"a covered clean leaves casual first", {builtin("clean"), builtin("casual")}, "ollama", std::nullopt},
      {"a clean handed to a later professional e-mail", {builtin("clean"), builtin("professional_email")}, "ollama",
       std::nullopt},
      {"an edited clean", {edited("clean")}, "ollama", std::nullopt},
      {"a rules step first", {rules(), builtin("clean")}, "ollama", std::nullopt},
      {"the hosted service", {builtin("clean")}, "vorbellix.api", std::nullopt},
      {"the step's own provider is the hosted one", {own_model("clean", "vorbellix.api", "x")}, "ollama", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(clean_ahead_step(row.list, with_polish(row.provider)), row.expected) << row.name;
}

// The order of the list matters, with the translation before clean, so the test compares ids in
// sequence.
TEST(CleanWarmup, TheStartingTransformsAndWhetherTheCleanUpIsOn) {
  Transform translate = builtin("clean");
  // A translation step made from clean with only its id changed; the ids are all that is compared.
  translate.id = "translate_to";
  settings::Settings s = with_polish("ollama");
  const auto ids = [](const List& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t.id);
    return out;
  };
  EXPECT_EQ(ids(starting_transforms(s, nullptr, translate, false)), std::vector<std::string>{"translate_to"});
  EXPECT_EQ(ids(starting_transforms(s, nullptr, translate, true)), (std::vector<std::string>{"translate_to", "clean"}));
  // With neither a given transform nor the last flag the list is empty, although polishing is on
  // in the settings.
  EXPECT_EQ(ids(starting_transforms(s, nullptr, std::nullopt, false)), std::vector<std::string>{});

  settings::Mode mode;
  EXPECT_TRUE(cleanup_on(s, &mode));
  // The mode overrides the settings in both directions: false wins while they are on, and true
  // wins below while they are off. The settings decide when there is no mode.
  mode.polish = false;
  EXPECT_FALSE(cleanup_on(s, &mode));
  s.polish.enabled = false;
  mode.polish = true;
  EXPECT_TRUE(cleanup_on(s, &mode));
  EXPECT_FALSE(cleanup_on(s, nullptr));
}

}  // namespace
}  // namespace vorbellix::pipeline
