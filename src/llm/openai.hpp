#pragma once
// The chat-completions provider: one type for every service that speaks that protocol (OpenAI,
// Groq, OpenRouter, Gemini's compatible endpoint and a local Ollama server); what differs between
// them is carried by the provider-table entry it is built from.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/runtime_source.hpp"
#include "llm/provider.hpp"
#include "net/http.hpp"

namespace vorbellix::llm {

struct Attribution {
  std::string_view referer;
  std::string_view title;
};

struct OpenAiCompatEntry {
  // Without a trailing "/"; the calls append "/chat/completions" and "/models".
  std::string base_url;
  std::string_view id;
  std::string_view display_name;
  std::optional<Attribution> attribution;
  bool requires_api_key = true;
  // Chat requests ask the model not to reason.
  bool is_local = false;
};

class OpenAiCompatProvider final : public LlmProvider {
 public:
  // The key is read at each request, with the runtime `keys` hands out then.
  OpenAiCompatProvider(OpenAiCompatEntry entry, account::RuntimeSource keys,
                       std::shared_ptr<const net::HttpClient> client = std::make_shared<net::HttpClient>());

  std::string_view id() const override { return entry_.id; }
  std::string display_name() const override { return std::string(entry_.display_name); }
  bool requires_api_key() const override { return entry_.requires_api_key; }
  [[nodiscard]] LlmResult<std::vector<ModelInfo>> list_models() const override;
  [[nodiscard]] LlmResult<std::string> complete(const CompletionRequest& request) const override;
  [[nodiscard]] LlmResult<std::string> stream(const CompletionRequest& request, const DeltaFn& on_delta) const override;

  // One cheap authenticated GET of the base address followed by `path` ("/models", "/key"),
  // bounded by `limit`: success on 2xx. Without a stored key the request goes out bare and the
  // service's refusal decides; a keychain that refuses the read is a missing key.
  [[nodiscard]] LlmResult<void> probe(std::string_view path, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  const OpenAiCompatEntry& entry() const { return entry_; }

 private:
  [[nodiscard]] LlmResult<net::Request> prepare(net::Request request) const;
  [[nodiscard]] LlmResult<net::Request> chat_request(const CompletionRequest& request, bool streaming) const;

  OpenAiCompatEntry entry_;
  account::RuntimeSource keys_;
  std::shared_ptr<const net::HttpClient> client_;
};

namespace openai {

// The compact chat body: model, messages (system then user), max_tokens, temperature, then
// reasoning_effort "none" for a local server and stream true for a streaming call.
std::string chat_body(const CompletionRequest& request, bool is_local, bool streaming);

// The answer of a whole chat call, reasoning block stripped and trimmed (possibly empty), or why
// the body is not a chat answer.
[[nodiscard]] std::expected<std::string, std::string> read_chat_answer(std::string_view body);

// The models of a model-list body in the service's order, or why it is not one.
[[nodiscard]] std::expected<std::vector<ModelInfo>, std::string> read_model_list(std::string_view body);

// A per-token price text as the price of a million tokens, kept to six decimal places.
std::optional<double> per_million(std::string_view price);

}  // namespace openai

// A JSON number of a float as it is written (0.2, not 0.20000000298023224).
double json_float(float value);

}  // namespace vorbellix::llm
