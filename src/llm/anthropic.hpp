#pragma once
// The provider of Anthropic's Messages API: whole and streamed answers and the model list, with the
// key in "x-api-key" and the API version header.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "account/runtime_source.hpp"
#include "llm/provider.hpp"
#include "net/http.hpp"

namespace vorbellix::llm {

class AnthropicProvider final : public LlmProvider {
 public:
  static constexpr std::string_view kId = "anthropic";
  static constexpr std::string_view kName = "Anthropic";
  static constexpr std::string_view kApiVersion = "2023-06-01";

  // The key is read at each request, with the runtime `keys` hands out then.
  AnthropicProvider(std::string base_url, account::RuntimeSource keys,
                    std::shared_ptr<const net::HttpClient> client = std::make_shared<net::HttpClient>());

  std::string_view id() const override { return kId; }
  std::string display_name() const override { return std::string(kName); }
  bool requires_api_key() const override { return true; }
  [[nodiscard]] LlmResult<std::vector<ModelInfo>> list_models() const override;
  [[nodiscard]] LlmResult<std::string> complete(const CompletionRequest& request) const override;
  [[nodiscard]] LlmResult<std::string> stream(const CompletionRequest& request, const DeltaFn& on_delta) const override;

 private:
  [[nodiscard]] LlmResult<net::Request> prepare(net::Request request) const;
  [[nodiscard]] LlmResult<net::Request> messages_request(const CompletionRequest& request, bool streaming) const;

  std::string base_url_;
  account::RuntimeSource keys_;
  std::shared_ptr<const net::HttpClient> client_;
};

namespace anthropic {

// The compact messages body: model, system, messages (the user text only), max_tokens,
// temperature, and stream true for a streaming call.
std::string messages_body(const CompletionRequest& request, bool streaming);
// The text blocks of an answer joined and trimmed (possibly empty), or why it is not an answer.
[[nodiscard]] std::expected<std::string, std::string> read_answer(std::string_view body);
[[nodiscard]] std::expected<std::vector<ModelInfo>, std::string> read_model_list(std::string_view body);

}  // namespace anthropic

}  // namespace vorbellix::llm
