/*
 * Runs one ai transform over a text and reports the outcome, with the input text kept when no
 * usable answer comes back. polish_with_model drives the rest: it picks a model, cuts the text to
 * the word budget, then asks either the hosted service or a provider. A failed hosted try switches
 * the choice to the local model, if there is one, and goes on along the provider path. Both paths
 * meet again at post_process and the cost estimate. Each hook of ModelAccess that is set replaces
 * a built-in behaviour, and durations are read on the clock passed in.
 */
#include "pipeline/polish/polish.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "dictionary/word_budget.hpp"
#include "llm/catalog.hpp"
#include "llm/cli/status.hpp"
#include "llm/prompt.hpp"
#include "llm/providers.hpp"
#include "llm/vorbellix_api.hpp"
#include "models/registry.hpp"
#include "pipeline/internal/polish/answer.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "text/words.hpp"

namespace vorbellix::pipeline::polish {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::pipeline::polish";
// The agent and hosted floors raise a configured timeout that is too short. The local values work
// the other way: they form a cap that the configured timeout can only lower.
constexpr std::uint64_t kAgentFloorMs = 30000;
constexpr std::uint64_t kHostedFloorMs = 8000;
constexpr std::uint64_t kLocalFloorMs = 1000;
constexpr std::uint64_t kLocalBaseMs = 700;
constexpr std::uint64_t kLocalPerWordMs = 40;
constexpr std::array<std::string_view, 3> kAgents{"cli.claude", "cli.codex", "cli.gemini"};
constexpr std::array<std::string_view, 5> kColdTransforms{"code", "clean", "casual", "technical", "professional_email"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Requires the built-in flag as well as the id, so a user's own transform named "clean" does not
// qualify. The answer decides whether the hosted service is asked, whether the local time cap
// applies and how the request's bounded flag is set.
bool copies(const settings::Transform& t) { return t.builtin && (t.id == "clean" || t.id == "technical"); }

bool ready(const ModelAccess& access, std::string_view id) {
  if (access.ready) return access.ready(id);
  const llm::cli::StatusCache no_status;
  return llm::provider_ready({}, id, no_status);
}

std::optional<std::string> local_fallback(const ModelAccess& access) {
  return access.local_fallback_model ? access.local_fallback_model() : local_model_on_disk();
}

// Without a hook this is an ordinary failure, so polish_with_model goes on to the local fallback.
llm::LlmResult<std::string> hosted(const ModelAccess& access, const HostedCleanUp& call) {
  if (access.hosted) return access.hosted(call);
  return std::unexpected(llm::LlmError::message_of("Sign in to use Vorbellix LLM"));
}

// A free provider gets a price of zero rather than none, so its calls are reported as costing 0
// instead of having no estimate. A price hook has the last word: when it returns nothing, the
// cached list is not consulted.
std::optional<Price> price_of(const ModelAccess& access, std::string_view provider, std::string_view model) {
  if (llm::free_of_charge(provider)) return Price{};
  return access.price ? access.price(provider, model) : cached_price(provider, model);
}

// Counts characters, not bytes, and drops the fraction: 10 characters give 2 tokens, and 3 give 0.
std::uint64_t tokens(std::string_view text) {
  return static_cast<std::uint64_t>(static_cast<double>(text::char_count(text)) / 3.5);
}

}  // namespace

std::optional<std::string> local_model_on_disk() {
  const auto* model = models::registry::pick_local_text_model(llm::default_model(kLocalId));
  if (!model) return std::nullopt;
  return std::string(model->id);
}

std::optional<Price> cached_price(std::string_view provider, std::string_view model) {
  const auto cached = llm::catalog::read_cached(provider);
  if (!cached) return std::nullopt;
  for (const llm::ModelInfo& info : cached->models) {
    if (info.id != model) continue;
    // Both prices are needed; with only one known, the model counts as having no price.
    if (!info.prompt_price_per_m || !info.completion_price_per_m) return std::nullopt;
    return Price{*info.prompt_price_per_m, *info.completion_price_per_m};
  }
  return std::nullopt;
}

llm::ProviderPtr provider_for(const ModelAccess& access, std::string_view id) {
  return access.provider ? access.provider(id) : llm::provider_for_id({}, id);
}

std::shared_ptr<const dictionary::TermRanking> term_ranking(const ModelAccess& access) {
  return access.ranking ? access.ranking->get() : nullptr;
}

// An own model without a provider uses the provider from the settings. Readiness is tested only
// for the transform's own choice; the configured one is returned untested, so its call may still
// fail later.
ModelChoice choose_model(const settings::Transform& transform, const settings::Settings& settings,
                         const ModelAccess& access) {
  ModelChoice configured{settings.polish.provider, settings.polish.model};
  if (!transform.model) return configured;
  ModelChoice own{transform.model->provider.empty() ? settings.polish.provider : transform.model->provider,
                  transform.model->model};
  return ready(access, own.provider) ? own : configured;
}

std::string wrap_transcript(std::string_view text) {
  std::string body(text);
  // Breaks up exact closing tags in the text, so that the one appended below is the one that ends
  // the block.
  text::replace_all(body, "</transcript>", "<\u200b/transcript>");
  return "<transcript>\n" + body + "\n</transcript>";
}

// With a timeout of 3000 ms, a copying transform on the local model gets 1000 ms for 5 words (700
// + 200 is under the floor), 1100 ms for 10 words, and 3000 ms for 100 words, where 4700 is cut to
// the timeout. An agent gets 30000 ms with the same setting.
std::uint64_t time_limit(std::string_view provider, const settings::Transform& transform, std::uint64_t timeout_ms,
                         std::string_view text) {
  if (one_of(kAgents, provider)) return std::max(timeout_ms, kAgentFloorMs);
  if (provider == kLocalId && copies(transform)) {
    const std::uint64_t words = text::count_words(text);
    return std::min(timeout_ms, std::max(kLocalFloorMs, kLocalBaseMs + kLocalPerWordMs * words));
  }
  return timeout_ms;
}

std::uint64_t hosted_time_limit(std::uint64_t timeout_ms) { return std::max(timeout_ms, kHostedFloorMs); }

float temperature_for(const settings::Transform& transform, float configured) {
  return transform.builtin && one_of(kColdTransforms, transform.id) ? 0.0f : configured;
}

bool copies_input(const settings::Transform& transform) { return copies(transform); }

// Tokens are rounded down for each text separately. With prices of 3 and 15, a system prompt of
// 3500 characters, a user turn of 700 and an answer of 350 give 1200 tokens in and 100 out: (3600
// + 1500) / 1,000,000 = 0.0051.
double estimate_cost(const Price& price, std::string_view system, std::string_view user, std::string_view answer) {
  const double in = static_cast<double>(tokens(system) + tokens(user));
  const double out = static_cast<double>(tokens(answer));
  return (price.input_per_m * in + price.output_per_m * out) / 1'000'000.0;
}

namespace {

// What the Vorbellix model made of the text: its clean-up, when it was asked (never for a
// transform it does not do), and after a failure how long that took and whether it timed out.
struct HostedTry {
  std::optional<std::string> answer;
  // Set just before the service is called; it keeps its default when the service was not asked.
  std::chrono::steady_clock::time_point asked_at{};
  std::uint32_t failed_after_ms = 0;
  bool timed_out = false;
};

// Asks the hosted service once. On success only the answer and the start time are filled in, and
// the caller works out the duration; on failure the duration is measured here.
HostedTry try_hosted(const ModelAccess& access, const std::string& base, const settings::Transform& transform,
                     const settings::Settings& settings, std::string_view seen, const core::Clock& clock) {
  HostedTry out;
  if (!copies(transform)) {
    core::log::info(kTarget, "{} is not a cleanup the Vorbellix model does", transform.id);
    return out;
  }
  std::vector<std::string> edits{"case", "punctuation"};
  if (settings.general.backtrack) edits.emplace_back("self_correction");
  out.asked_at = clock.steady();
  // The request holds views of base, seen and the local edits list, so a hook must not keep them
  // after it returns.
  auto cleaned = hosted(access, HostedCleanUp{base, seen, edits, transform.id, hosted_time_limit(settings.polish.timeout_ms)});
  if (cleaned) {
    out.answer = std::move(*cleaned);
    return out;
  }
  out.failed_after_ms = core::ms_since<std::uint32_t>(out.asked_at, clock.steady());
  core::log::info(kTarget, "the Vorbellix model did not clean this up ({})", cleaned.error().message());
  out.timed_out = cleaned.error().kind == llm::LlmError::Kind::Timeout;
  return out;
}

// The request to the chosen model: the clean-up prompt around the transform, the text as the
// user's turn, and the limits the polish settings give.
llm::CompletionRequest completion_request(const ModelChoice& choice, const settings::Transform& transform,
                                          std::span<const std::string> terms, std::span<const std::string> languages,
                                          const settings::Settings& settings, std::string_view seen,
                                          const dictionary::TermRanking* ranking) {
  llm::CompletionRequest request;
  request.model = choice.model;
  request.system = llm::cleanup_system_prompt(
      llm::PromptInputs{transform.system, terms, settings, choice.provider, choice.model, languages, ranking});
  request.user = wrap_transcript(seen);
  // The limit follows the clipped text, since that is what the model has to copy.
  request.timeout_ms = time_limit(choice.provider, transform, settings.polish.timeout_ms, seen);
  request.max_tokens = settings.polish.max_tokens;
  request.temperature = temperature_for(transform, settings.polish.temperature);
  request.bounded = copies(transform);
  return request;
}

// The text within the word budget, with a warning when it had to be cut.
dictionary::ClippedText clip_with_warning(std::string_view text) {
  dictionary::ClippedText clipped = dictionary::clip_to_word_budget(text);
  if (clipped.clipped)
    core::log::warn(kTarget, "input was {} words, over the {} ceiling; truncated at a sentence boundary", clipped.words,
                    dictionary::kWordBudget);
  return clipped;
}

// The chosen model's answer; after a failure (logged, the raw text is kept), whether it timed out.
struct ModelTry {
  std::optional<std::string> answer;
  bool timed_out = false;
};

// Makes one attempt without a retry. A timeout is told apart from other errors because the outcome
// reports it separately.
ModelTry ask_model(const llm::LlmProvider& provider, const llm::CompletionRequest& request) {
  auto reply = provider.complete(request);
  if (reply) return ModelTry{std::move(*reply), false};
  const llm::LlmError& error = reply.error();
  if (error.kind == llm::LlmError::Kind::Timeout) {
    core::log::info(kTarget, "polish timed out after {}ms; using raw", error.ms);
    return ModelTry{std::nullopt, true};
  }
  core::log::warn(kTarget, "polish failed ({}); using raw", error.message());
  return ModelTry{std::nullopt, false};
}

}  // namespace

PolishOutcome polish_with_model(std::string_view text, const settings::Transform& transform,
                                std::span<const std::string> terms, std::span<const std::string> languages,
                                const settings::Settings& settings, const core::Clock& clock,
                                const ModelAccess& access) {
  const auto start = clock.steady();
  std::uint32_t model_ms = 0;
  // Returns the full input, not the clipped text, so nothing is lost when the model fails. It
  // captures model_ms by reference, so that value must be set before keep is called.
  const auto keep = [&](bool timed_out) {
    return PolishOutcome{std::nullopt, std::string(text), core::ms_since<std::uint32_t>(start, clock.steady()), model_ms, true, timed_out};
  };
  if (!settings.polish.enabled || text::is_blank(text)) return keep(false);

  ModelChoice choice = choose_model(transform, settings, access);

  const dictionary::ClippedText clipped = clip_with_warning(text);
  // A view into either clipped.text or the caller's text, so clipped must stay alive and unchanged
  // while seen is in use.
  const std::string_view seen = clipped.clipped ? std::string_view(clipped.text) : text;

  std::optional<std::string> answer;
  std::chrono::steady_clock::time_point model_start{};
  if (choice.provider == kHostedId) {
    const std::string base = llm::vorbellix_api::configured_base();
    const std::optional<std::string> fallback = local_fallback(access);
    HostedTry tried = try_hosted(access, base, transform, settings, seen, clock);
    answer = std::move(tried.answer);
    model_start = tried.asked_at;
    model_ms = tried.failed_after_ms;
    if (!answer) {
      // Without a local model the kept outcome carries the hosted try's own duration and timeout
      // flag.
      if (!fallback) return keep(tried.timed_out);
      // Replacing the choice makes the provider, prompt, time limit and price below follow the
      // local model. Its call then overwrites model_ms, so the time spent on the failed hosted try
      // shows only in total_ms.
      choice = ModelChoice{std::string(kLocalId), *fallback};
    }
  }

  const llm::ProviderPtr provider = provider_for(access, choice.provider);
  if (!provider) {
    core::log::warn(kTarget, "unknown polish provider {}", choice.provider);
    return keep(false);
  }

  // Built even when the hosted service has already answered, because the cost estimate reads its
  // prompts. The temporary ranking pointer lives until the end of this statement, long enough to
  // build the prompt; the raw pointer must not be kept beyond it.
  const llm::CompletionRequest request =
      completion_request(choice, transform, terms, languages, settings, seen, term_ranking(access).get());
  const std::optional<Price> price = price_of(access, choice.provider, choice.model);

  if (!answer) {
    model_start = clock.steady();
    ModelTry reply = ask_model(*provider, request);
    // Measured before the check below, so an outcome that keeps the input still reports how long
    // the model took.
    model_ms = core::ms_since<std::uint32_t>(model_start, clock.steady());
    if (!reply.answer) return keep(reply.timed_out);
    answer = std::move(reply.answer);
  } else {
    model_ms = core::ms_since<std::uint32_t>(model_start, clock.steady());
  }

  // Gets both the full text and the part the model saw, which differ when the input was clipped.
  // No result means the answer is not used and the input is kept.
  std::optional<std::string> final_text = post_process(*answer, text, seen, transform, settings, terms);
  if (!final_text) return keep(false);
  PolishOutcome out;
  // The answer is priced by its post-processed text, not by the raw reply. Without a price
  // cost_usd stays empty, which means unknown rather than free.
  if (price) out.cost_usd = estimate_cost(*price, request.system, request.user, *final_text);
  out.text = std::move(*final_text);
  out.model_ms = model_ms;
  out.total_ms = core::ms_since<std::uint32_t>(start, clock.steady());
  return out;
}

}  // namespace vorbellix::pipeline::polish
