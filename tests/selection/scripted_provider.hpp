#pragma once
// A language-model provider that answers from a script and keeps every request it got.
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "llm/provider.hpp"

namespace vorbellix::selection::testing {

struct Script {
  std::deque<llm::LlmResult<std::string>> answers;  // none left: a network error
  std::vector<llm::CompletionRequest> requests;
  std::function<void()> during;  // runs while the model "thinks"
};

class ScriptedProvider final : public llm::LlmProvider {
 public:
  explicit ScriptedProvider(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::string_view id() const override { return "openai"; }
  std::string display_name() const override { return "Scripted"; }
  bool requires_api_key() const override { return false; }
  llm::LlmResult<std::vector<llm::ModelInfo>> list_models() const override { return std::vector<llm::ModelInfo>{}; }
  llm::LlmResult<std::string> complete(const llm::CompletionRequest& request) const override {
    script_->requests.push_back(request);
    if (script_->during) script_->during();
    if (script_->answers.empty()) return std::unexpected(llm::LlmError::network("no answer scripted"));
    auto a = script_->answers.front();
    script_->answers.pop_front();
    return a;
  }

 private:
  std::shared_ptr<Script> script_;
};

}  // namespace vorbellix::selection::testing
