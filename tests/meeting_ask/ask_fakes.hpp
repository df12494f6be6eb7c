/*
 * Stands in for a model service, so a test can choose the pieces of an answer, their timing and
 * their errors, then read back what was asked. The test keeps a shared StreamScript; stream_access
 * puts it behind ModelAccess, which builds a new provider for each lookup, so requests and queued
 * answers have to live in the script and not in the provider. A stream call records the request,
 * then fails or takes the next answer, and plays it by moving the manual clock instead of waiting.
 */
#pragma once
// A streaming provider the tests script: each answer is a list of pieces, handed on one at a time
// with the manual clock moved by the piece's delay first; every request is recorded.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "llm/provider.hpp"
#include "meeting/session/model_calls.hpp"

namespace vorbellix::meeting::testing {

struct ScriptedPiece {
  std::chrono::milliseconds after{0};
  std::string text;
};

struct StreamScript {
  std::mutex m;
  std::vector<llm::CompletionRequest> requests;
  std::deque<std::vector<ScriptedPiece>> answers;
  std::optional<llm::LlmError> failure;  // answers every request with this error when set
  std::shared_ptr<core::ManualClock> clock;

  std::vector<llm::CompletionRequest> seen() {
    std::lock_guard lock(m);
    return requests;
  }
};

class ScriptedStreamProvider final : public llm::LlmProvider {
 public:
  ScriptedStreamProvider(std::shared_ptr<StreamScript> script, std::string id) : script_(std::move(script)), id_(std::move(id)) {}
  std::string_view id() const override { return id_; }
  std::string display_name() const override { return "Scripted"; }
  bool requires_api_key() const override { return false; }
  llm::LlmResult<std::vector<llm::ModelInfo>> list_models() const override { return std::vector<llm::ModelInfo>{}; }
  llm::LlmResult<std::string> complete(const llm::CompletionRequest& request) const override {
    return stream(request, [](std::string_view) {});
  }
  llm::LlmResult<std::string> stream(const llm::CompletionRequest& request, const llm::DeltaFn& on_delta) const override {
    std::vector<ScriptedPiece> pieces;
    {
      std::lock_guard lock(script_->m);
      // Recorded before the failure check, so a refused request still shows up in seen(), and a
      // failure leaves the queued answers where they are.
      script_->requests.push_back(request);
      if (script_->failure) return std::unexpected(*script_->failure);
      if (!script_->answers.empty()) {
        // Taken out under the lock but played after it is released, so on_delta may call seen()
        // without a deadlock.
        pieces = std::move(script_->answers.front());
        script_->answers.pop_front();
      } else {
        pieces = {{std::chrono::milliseconds(0), "an answer"}};
      }
    }
    std::string whole;
    for (const ScriptedPiece& p : pieces) {
      if (script_->clock) script_->clock->advance(p.after);
      whole += p.text;
      on_delta(p.text);
    }
    return whole;
  }

 private:
  std::shared_ptr<StreamScript> script_;
  std::string id_;
};

inline session::ModelAccess stream_access(const std::shared_ptr<StreamScript>& script) {
  session::ModelAccess access;
  // Two names stand for refusals: "ollama" is turned down here with a message for the user, while
  // "nobody" passes this step and gets a null provider below.
  access.resolve = [](std::string_view provider, std::string_view) -> std::optional<std::string> {
    if (provider == "ollama") return std::string("Ollama is not running — start it, or choose another model in Settings");
    return std::nullopt;
  };
  access.provider_for_id = [script](std::string_view id) -> llm::ProviderPtr {
    if (id == "nobody") return nullptr;
    return std::make_unique<ScriptedStreamProvider>(script, std::string(id));
  };
  access.provider_ready = [](std::string_view) { return true; };
  return access;
}

}  // namespace vorbellix::meeting::testing
