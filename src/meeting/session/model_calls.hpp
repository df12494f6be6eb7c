#pragma once
// The notetaker's model requests: one completion with fixed sampling and time limit, the measuring
// of texts in the unit that limits a request (words for a remote provider, the local model's tokens
// for the local one), the budget of one request, cutting texts into groups within a budget, and
// the prompt material shared by titles, names and notes.
//
// The calls that reach a model block until it has answered; they run on the task runtime's task
// threads and hold no lock while they wait.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/local/model_thread.hpp"
#include "llm/provider.hpp"
#include "settings/settings.hpp"

namespace vorbellix::meeting::session {

inline constexpr std::string_view kSummaryLog = "vorbellix_lib::meeting::summary";
inline constexpr std::string_view kLocalProvider = "local.llama";
inline constexpr std::uint64_t kRemoteBudget = 14'000;
inline constexpr std::uint64_t kLocalMargin = 128;
inline constexpr std::uint64_t kCallTimeoutMs = 300'000;
inline constexpr float kTemperature = 0.2f;
inline constexpr std::string_view kLocalThreadGone = "the local model thread is gone";

// How the notetaker reaches its language models; the composition root fills it, tests fill fakes.
struct ModelAccess {
  // The sentence to show when the provider cannot answer with that model now; none when it can.
  std::function<std::optional<std::string>(std::string_view provider, std::string_view model)> resolve =
      [](std::string_view, std::string_view) { return std::optional<std::string>(); };
  std::function<llm::ProviderPtr(std::string_view provider)> provider_for_id = [](std::string_view) { return llm::ProviderPtr(); };
  std::function<bool(std::string_view provider)> provider_ready = [](std::string_view) { return true; };
  // The local model thread: load the model if needed, and take one request (false: the thread is gone).
  std::function<llm::LlmResult<void>(std::string_view model)> ensure_local_model = [](std::string_view) {
    return llm::LlmResult<void>();
  };
  std::function<bool(llm::local::Request)> send_local = [](llm::local::Request) { return false; };
};

// The local model's id and context length in tokens.
struct LocalContext {
  std::string model;
  std::uint64_t context_length = 0;
  bool operator==(const LocalContext&) const = default;
};

// The notetaker's settings (summary pair) through the access's readiness check.
settings::Settings notes_llm_settings(const settings::Settings& settings, const ModelAccess& access, bool assistant = false);

// One completion: the settings' model, 300,000 ms, temperature 0.2; the answer or the error's text.
[[nodiscard]] std::expected<std::string, std::string> call_model(const llm::LlmProvider& provider, const settings::Settings& llm_settings,
                                                                 std::string_view system, std::string_view user, std::uint32_t max_tokens);
// None unless the provider is exactly "local.llama"; else the model with its context length.
[[nodiscard]] std::expected<std::optional<LocalContext>, std::string> local_context(const ModelAccess& access,
                                                                                    const settings::Settings& llm_settings);
// Words per text, or tokens per text in one request to the local model.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, std::string> count_units(const ModelAccess& access, const std::optional<LocalContext>& local,
                                                                                 std::span<const std::string> texts);
// 14,000 for a remote provider; for the local model what its context leaves after the prompt, the
// reserve and a margin of 128 tokens, at most `cap`.
[[nodiscard]] std::expected<std::uint64_t, std::string> call_budget(const ModelAccess& access, const std::optional<LocalContext>& local,
                                                                    std::string_view prompt, std::optional<std::uint64_t> cap,
                                                                    std::uint64_t reserve);
// Consecutive groups: a text opens a new group when the group's sum is not zero and adding it would
// pass the budget.
std::vector<std::vector<std::string>> group_by_budget(std::span<const std::string> texts, std::span<const std::uint64_t> counts,
                                                      std::uint64_t budget);
// The texts cut into groups of at most 600 words.
std::vector<std::vector<std::string>> group_by_words(std::span<const std::string> texts);
// One token-count request to the local model thread.
[[nodiscard]] llm::LlmResult<llm::local::TokenCounts> local_model_call(const ModelAccess& access, std::string_view model,
                                                                       std::vector<std::string> texts);
// The non-blank lines, trimmed, in order.
std::vector<std::string> content_lines(std::string_view text);
// The dictionary's terms (at most 50, or 30 for the local model) that occur in the text as words.
std::vector<std::string> dictionary_terms_in(const settings::Settings& llm_settings, std::string_view text);

}  // namespace vorbellix::meeting::session
