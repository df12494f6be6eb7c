#pragma once
// Fakes of the notetaker's language models: a provider that records every request and answers
// from a script, and a local model thread that counts tokens, refuses requests or drops replies.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "llm/provider.hpp"
#include "meeting/session/model_calls.hpp"
#include "text/words.hpp"

namespace vorbellix::meeting::testing {

struct ProviderScript {
  std::mutex m;
  std::condition_variable cv;
  std::vector<llm::CompletionRequest> requests;
  // Answers in order; once they run out every request answers `fallback`.
  std::deque<llm::LlmResult<std::string>> answers;
  llm::LlmResult<std::string> fallback = std::string("===ACTIONS===");
  // Picks the answer from the request instead of the queue when set.
  std::function<llm::LlmResult<std::string>(const llm::CompletionRequest&)> answer_for;
  // While set, a request waits until it is cleared (to hold a model call open).
  bool hold = false;
  int waiting = 0;

  void release() {
    std::lock_guard lock(m);
    hold = false;
    cv.notify_all();
  }
  std::vector<llm::CompletionRequest> seen() {
    std::lock_guard lock(m);
    return requests;
  }
};

class RecordingProvider final : public llm::LlmProvider {
 public:
  explicit RecordingProvider(std::shared_ptr<ProviderScript> script, std::string id = "openai")
      : script_(std::move(script)), id_(std::move(id)) {}
  std::string_view id() const override { return id_; }
  std::string display_name() const override { return "Recording"; }
  bool requires_api_key() const override { return false; }
  llm::LlmResult<std::vector<llm::ModelInfo>> list_models() const override { return std::vector<llm::ModelInfo>{}; }
  llm::LlmResult<std::string> complete(const llm::CompletionRequest& request) const override {
    std::unique_lock lock(script_->m);
    script_->requests.push_back(request);
    ++script_->waiting;
    script_->cv.notify_all();
    script_->cv.wait(lock, [&] { return !script_->hold; });
    --script_->waiting;
    if (script_->answer_for) return script_->answer_for(request);
    if (script_->answers.empty()) return script_->fallback;
    auto answer = std::move(script_->answers.front());
    script_->answers.pop_front();
    return answer;
  }

 private:
  std::shared_ptr<ProviderScript> script_;
  std::string id_;
};

// The local model thread's token counting as the tests drive it.
struct LocalThreadFake {
  enum class Mode { Count, Refuse, DropReply, Fail };
  Mode mode = Mode::Count;
  std::uint32_t context = 4096;
  // Tokens per word of a text.
  std::uint64_t per_word = 2;
  std::mutex m;
  std::vector<std::vector<std::string>> count_requests;
  std::vector<std::string> ensured;

  bool take(llm::local::Request request) {
    auto* count = std::get_if<llm::local::CountTokensRequest>(&request);
    if (mode == Mode::Refuse || !count) return false;
    {
      std::lock_guard lock(m);
      count_requests.push_back(count->texts);
    }
    if (mode == Mode::DropReply) return true;  // the reply slot goes with the request
    if (mode == Mode::Fail) {
      count->reply->set_value(std::unexpected(llm::LlmError::provider("tokenizer failed")));
      return true;
    }
    llm::local::TokenCounts counts;
    counts.ceiling = context;
    for (const auto& t : count->texts) counts.counts.push_back(per_word * text::count_words(t));
    count->reply->set_value(std::move(counts));
    return true;
  }
};

inline session::ModelAccess fake_access(const std::shared_ptr<ProviderScript>& script,
                                        const std::shared_ptr<LocalThreadFake>& local = std::make_shared<LocalThreadFake>()) {
  session::ModelAccess access;
  access.resolve = [](std::string_view, std::string_view) { return std::optional<std::string>(); };
  access.provider_for_id = [script](std::string_view id) -> llm::ProviderPtr {
    return std::make_unique<RecordingProvider>(script, std::string(id));
  };
  access.provider_ready = [](std::string_view) { return true; };
  access.ensure_local_model = [local](std::string_view model) {
    std::lock_guard lock(local->m);
    local->ensured.emplace_back(model);
    return llm::LlmResult<void>();
  };
  access.send_local = [local](llm::local::Request r) { return local->take(std::move(r)); };
  return access;
}

}  // namespace vorbellix::meeting::testing
