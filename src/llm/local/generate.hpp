#pragma once
// One request on the local model thread while a model is loaded: a token count, or a generation
// that renders the chat, reuses what the kept context holds of the prompt, reads the rest in
// chunks of 512 and answers token by token, checking drafts looked up earlier in the text with one
// decode each. Runs only on the local model thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/local/engine.hpp"
#include "llm/provider.hpp"

namespace vorbellix::llm::local {

inline constexpr std::uint32_t kSmallContext = 4096;
inline constexpr std::uint32_t kLargestContext = 35840;
inline constexpr std::uint32_t kContextStep = 256;
inline constexpr std::uint32_t kLeastRoom = 64;
inline constexpr std::uint32_t kBatch = 512;
inline constexpr std::uint32_t kDefaultDraft = 10;

// The boxed copy of a request the thread works on.
using GenerateJob = CompletionRequest;

// A context and the tokens its cache holds, in position order (entry i sits at position i).
struct ContextSlot {
  std::unique_ptr<TextContext> context;
  std::vector<Token> cached_tokens;
};

// The small slot (context size 4096) stays from one request to the next; the large one lives for
// one request.
struct ContextSlots {
  std::optional<ContextSlot> small;
  std::optional<ContextSlot> large;
};

// What one generation did, for its log line and for tests and benchmarks.
struct RunStats {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t fed = 0;
  std::uint32_t produced = 0;
  std::uint32_t context_size = 0;
  std::uint32_t drafts_proposed = 0;
  std::uint32_t drafts_accepted = 0;
  std::uint32_t decodes = 0;
  std::vector<Token> tokens;  // the answer's tokens, in order
};

// Receives each new piece of the answer; never blocks.
using PieceFn = std::function<void(std::string)>;

// The model's training context held between 4096 and 35840.
std::uint32_t context_ceiling(const TextModel& model);

struct TokenCounts {
  std::vector<std::uint64_t> counts;
  std::uint32_t ceiling = 0;
};
// One count per text (no special tokens added; 0 when a text does not tokenise).
TokenCounts count_tokens(const TextModel& model, std::span<const std::string> texts);

[[nodiscard]] core::Result<std::string> render_prompt(const TextModel& model, std::string_view system, std::string_view user);

struct AnswerLimit {
  std::uint32_t maximum = 0;
  bool limited_by_input = false;
  std::uint32_t cap = 0;
};
// `bounded` answers follow the user text: at most ceil(1.3 × its tokens) + 48.
AnswerLimit answer_limit(bool bounded, std::uint32_t user_tokens, std::uint32_t max_tokens);

struct ContextPlan {
  std::uint32_t size = 0;
  std::uint32_t room = 0;  // answer tokens the context leaves after the prompt and a draft
};
ContextPlan plan_context(std::uint32_t maximum, std::uint32_t prompt_tokens, std::uint32_t draft, std::uint32_t ceiling);

// VX_MAX_DRAFT's value: a non-negative decimal with an optional "+"; else 10.
std::uint32_t draft_limit(std::optional<std::string_view> value);

// Tokens proposed after the newest one of `history` by looking its last three (else two) tokens up
// earlier: first in the generated part (history from `prompt_tokens` on), most recent first, then
// in the prompt before `user_end`, latest first.
std::vector<Token> propose_draft(std::span<const Token> history, std::size_t prompt_tokens, std::size_t user_end,
                                 std::uint32_t limit);

// The highest score's token, the first on a tie (0 when there are no scores). Scores that are not
// numbers are never chosen; 0 when none is a number.
Token best_token(std::span<const float> scores);

// The answer, or the failure (the small slot is dropped then). The large slot is always dropped.
[[nodiscard]] LlmResult<std::string> generate(TextModel& model, ContextSlots& slots, const GenerateJob& job, const PieceFn& pieces,
                                              RunStats* stats = nullptr);

}  // namespace vorbellix::llm::local
