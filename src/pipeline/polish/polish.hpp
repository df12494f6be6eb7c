#pragma once
// One transform of kind ai run over one text by a language model: the provider and model chosen
// for it, the text cut to the word budget, the clean-up prompt, the time limit and sampling
// settings, the call (or the hosted clean-up service, falling back to the local model), the
// post-processing and guard of the answer, and a cost estimate. It never fails: whatever goes
// wrong, the outcome carries the text it was given and says so.
//
// The call blocks for the model's answer; callers on the task runtime run it on its blocking pool.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "dictionary/prompt_terms.hpp"
#include "front_app/surface.hpp"
#include "llm/provider.hpp"
#include "settings/settings.hpp"

namespace vorbellix::pipeline::polish {

// The kind of place a dictation lands in, which picks the clean-up's writing style; the facts live
// with the front application's record so the modules below the pipeline can read them too.
using front_app::app_surface;

inline constexpr std::string_view kHostedId = "vorbellix.api";
inline constexpr std::string_view kLocalId = "local.llama";

struct PolishOutcome {
  std::optional<double> cost_usd;
  std::string text;
  std::uint32_t total_ms = 0;
  std::uint32_t model_ms = 0;
  bool kept_input = false;
  bool timed_out = false;
  bool operator==(const PolishOutcome&) const = default;
};

// One request to the hosted clean-up service; `text` is already cut to the word budget.
struct HostedCleanUp {
  std::string_view base;
  std::string_view text;
  std::span<const std::string> edits;
  std::string_view transform;
  std::uint64_t timeout_ms = 0;
};

// Price per million input and output tokens in US dollars.
struct Price {
  double input_per_m = 0;
  double output_per_m = 0;
  bool operator==(const Price&) const = default;
};

// How the clean-up reaches the models. The composition root fills what it owns (the command-line
// tools' status, the account client, the keys); an empty member means the built-in behaviour: the
// providers of llm::provider_for_id at their public addresses without any key, readiness without
// any tool status or key, no hosted service (its call fails as signed out), the local text model on
// disk and the cached price lists.
struct ModelAccess {
  std::function<llm::ProviderPtr(std::string_view id)> provider;
  std::function<bool(std::string_view id)> ready;
  std::function<llm::LlmResult<std::string>(const HostedCleanUp&)> hosted;
  std::function<std::optional<std::string>()> local_fallback_model;
  std::function<std::optional<Price>(std::string_view provider, std::string_view model)> price;
  // The dictionary terms' ranking by use the prompts order the terms by; none: settings order.
  std::shared_ptr<const dictionary::TermRankingSlot> ranking;
};

// The built-in behaviours of the access: the local text model on disk for the local provider's
// default model, and the price of a model in the cached model list of its provider.
std::optional<std::string> local_model_on_disk();
std::optional<Price> cached_price(std::string_view provider, std::string_view model);

// The provider of an id through the access (null for an unknown id).
llm::ProviderPtr provider_for(const ModelAccess& access, std::string_view id);

// The ranking published to the access's slot now (null without a slot or before the first one).
std::shared_ptr<const dictionary::TermRanking> term_ranking(const ModelAccess& access);

struct ModelChoice {
  std::string provider;
  std::string model;
  bool operator==(const ModelChoice&) const = default;
};

// The transform's own model when its provider can answer now, else the clean-up settings' one.
ModelChoice choose_model(const settings::Transform& transform, const settings::Settings& settings,
                         const ModelAccess& access = {});

// "<transcript>\n{}\n</transcript>", with any closing tag in the text defused by a zero-width space.
std::string wrap_transcript(std::string_view text);

// The time limit of a call: at least 30 s for a command-line agent; for the built-in clean or
// technical transform on the local model at most max(1 s, 700 ms + 40 ms per word of `text`).
std::uint64_t time_limit(std::string_view provider, const settings::Transform& transform, std::uint64_t timeout_ms,
                         std::string_view text);
// The hosted service is given at least 8 s.
std::uint64_t hosted_time_limit(std::uint64_t timeout_ms);
// 0.0 for the built-in code, clean, casual, technical and professional e-mail transforms.
float temperature_for(const settings::Transform& transform, float configured);
// The built-in clean and technical transforms mostly copy the text they are given.
bool copies_input(const settings::Transform& transform);

// Estimated US dollars of a call, counting 3.5 characters to a token.
double estimate_cost(const Price& price, std::string_view system, std::string_view user, std::string_view answer);

// The times of the outcome are read on `clock`.
PolishOutcome polish_with_model(std::string_view text, const settings::Transform& transform,
                                std::span<const std::string> terms, std::span<const std::string> languages,
                                const settings::Settings& settings, const core::Clock& clock,
                                const ModelAccess& access = {});

}  // namespace vorbellix::pipeline::polish
