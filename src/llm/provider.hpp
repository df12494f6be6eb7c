#pragma once
// The one interface every language-model provider answers: a provider id and name, whether it
// needs a key, its model list, a whole answer and a streamed answer.
//
// The three calls block until the service has answered; callers on the task runtime run them on
// its blocking pool. A provider value is immutable after construction, so any number of calls may
// run on it at once; values are cheap, built for one use and dropped after it.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorbellix::llm {

struct CompletionRequest {
  std::string model;
  std::string system;
  std::string user;
  std::uint64_t timeout_ms = 30000;
  std::uint32_t max_tokens = 1024;
  float temperature = 0.0f;
  // The answer follows the length of the user text; only the local model reads it.
  bool bounded = false;
};

struct ModelInfo {
  std::string id;
  std::string display_name;
  std::optional<std::uint32_t> context_length;
  std::optional<double> prompt_price_per_m;
  std::optional<double> completion_price_per_m;
  bool supports_streaming = false;

  bool operator==(const ModelInfo&) const = default;
};

struct LlmError {
  enum class Kind { MissingKey, Unauthorized, RateLimited, Timeout, Network, Provider, Message };
  Kind kind = Kind::Message;
  // The provider or agent name (MissingKey, Unauthorized, RateLimited) or the text (Network,
  // Provider, Message).
  std::string text;
  // RateLimited: the wait asked for; Timeout: the limit that ran out.
  std::uint64_t ms = 0;

  static LlmError missing_key(std::string provider) { return {Kind::MissingKey, std::move(provider), 0}; }
  static LlmError unauthorized(std::string provider) { return {Kind::Unauthorized, std::move(provider), 0}; }
  static LlmError rate_limited(std::string provider, std::uint64_t retry_after_ms) {
    return {Kind::RateLimited, std::move(provider), retry_after_ms};
  }
  static LlmError timeout(std::uint64_t ms) { return {Kind::Timeout, {}, ms}; }
  static LlmError network(std::string text) { return {Kind::Network, std::move(text), 0}; }
  static LlmError provider(std::string text) { return {Kind::Provider, std::move(text), 0}; }
  static LlmError message_of(std::string text) { return {Kind::Message, std::move(text), 0}; }

  // The sentence shown to the user, unchanged by callers.
  std::string message() const;
  bool operator==(const LlmError&) const = default;
};

template <class T>
using LlmResult = std::expected<T, LlmError>;

// Receives each newly visible piece of a streamed answer, in order, on the calling thread.
using DeltaFn = std::function<void(std::string_view)>;

class LlmProvider {
 public:
  virtual ~LlmProvider() = default;
  virtual std::string_view id() const = 0;
  virtual std::string display_name() const = 0;
  virtual bool requires_api_key() const = 0;
  [[nodiscard]] virtual LlmResult<std::vector<ModelInfo>> list_models() const = 0;
  [[nodiscard]] virtual LlmResult<std::string> complete(const CompletionRequest& request) const = 0;
  // Unless a provider streams for real: `complete`, then the whole answer as one delta; a failed
  // `complete` hands nothing on.
  [[nodiscard]] virtual LlmResult<std::string> stream(const CompletionRequest& request, const DeltaFn& on_delta) const;
};

using ProviderPtr = std::unique_ptr<LlmProvider>;

}  // namespace vorbellix::llm
