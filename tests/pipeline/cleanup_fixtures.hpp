/*
 * Lets the clean-up run in tests without a network or a model. A test fills a ScriptedModels,
 * calls access() and passes the result to the code under test; providers built through it answer
 * from shared Script objects. Because the test holds the same objects, it can read the requests
 * afterwards. The maps are copied when access() is called, so they must be filled before that.
 */
#pragma once
// For the clean-up tests: a language-model provider that answers from a script and records what it
// was asked, a ModelAccess over a set of them, and the transforms the tests run.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "llm/provider.hpp"
#include "pipeline/polish/polish.hpp"
#include "settings/shipped_transforms.hpp"

namespace vorbellix::testing {

inline settings::Transform builtin(std::string_view id) {
  for (const auto& t : settings::builtin_transforms())
    if (t.id == id) return t;
  // A wrong id fails the test but still returns an empty transform, so the test goes on to its end
  // instead of crashing here.
  ADD_FAILURE() << "no built-in " << id;
  return {};
}

// A user's own ai transform.
inline settings::Transform user_transform(std::string id = "mine", std::string name = "Mine") {
  // The built-in flag is not set, which is what sets this transform apart from a shipped one even
  // when the two share an id.
  settings::Transform t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.kind = settings::TransformKind::Ai;
  t.system = "Rewrite it.";
  return t;
}

// Shared by the test and the providers made from it. The replies belong in place before the run:
// the lock in requests() protects the list of requests, not a later change to the replies.
struct Script {
  std::string id;
  // Used in turn; the last one repeats. Empty: the transcript inside the user text comes back.
  std::vector<llm::LlmResult<std::string>> replies;
  // Mutable so that the const requests() can lock it.
  mutable std::mutex m;
  mutable std::vector<llm::CompletionRequest> seen;

  // Returns a copy made under the lock, so the caller can walk it while further requests come in.
  std::vector<llm::CompletionRequest> requests() const {
    std::lock_guard lock(m);
    return seen;
  }
};

class ScriptedProvider final : public llm::LlmProvider {
 public:
  explicit ScriptedProvider(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::string_view id() const override { return script_->id; }
  std::string display_name() const override { return script_->id; }
  bool requires_api_key() const override { return false; }
  llm::LlmResult<std::vector<llm::ModelInfo>> list_models() const override { return std::vector<llm::ModelInfo>{}; }
  llm::LlmResult<std::string> complete(const llm::CompletionRequest& request) const override {
    std::lock_guard lock(script_->m);
    // Counts the requests before this one, across all providers of the same script. With two
    // replies the calls get number 0, then 1, then 1 again.
    const std::size_t turn = script_->seen.size();
    script_->seen.push_back(request);
    // Must come before the line below, where size() - 1 would wrap around for an empty list.
    if (script_->replies.empty()) return unwrap(request.user);
    return script_->replies[std::min(turn, script_->replies.size() - 1)];
  }

 private:
  // Gives back the text between the tags, so an unscripted model acts as one that changes nothing.
  // A user text without the wrapper comes back whole.
  static std::string unwrap(std::string_view user) {
    constexpr std::string_view open = "<transcript>\n", close = "\n</transcript>";
    if (user.starts_with(open) && user.ends_with(close))
      return std::string(user.substr(open.size(), user.size() - open.size() - close.size()));
    return std::string(user);
  }
  std::shared_ptr<Script> script_;
};

// Providers by id; ids in `not_ready` cannot answer now.
struct ScriptedModels {
  std::map<std::string, std::shared_ptr<Script>> scripts;
  std::set<std::string> not_ready;
  std::optional<std::string> local_model;
  // A model left out of this map has no known price, which the tests use to get a missing cost.
  std::map<std::string, pipeline::polish::Price> prices;  // by model id
  std::vector<llm::LlmResult<std::string>> hosted_replies;
  struct HostedCall {
    std::string base, text, transform;
    std::vector<std::string> edits;
    std::uint64_t timeout_ms = 0;
  };
  // Held by pointer so that the function in access() writes to the list the test reads. Copies of
  // this struct share it as well.
  std::shared_ptr<std::vector<HostedCall>> hosted_calls = std::make_shared<std::vector<HostedCall>>();

  // Registers the script under its id, replacing an earlier one. The returned pointer lets a test
  // set replies later or read the requests.
  std::shared_ptr<Script> script(const std::string& id, std::vector<llm::LlmResult<std::string>> replies = {}) {
    auto s = std::make_shared<Script>();
    s->id = id;
    s->replies = std::move(replies);
    scripts[id] = s;
    return s;
  }

  // Takes a snapshot: scripts, prices or ids added afterwards are not seen by the returned object.
  // The Script objects themselves stay shared, so a change to their replies does get through.
  pipeline::polish::ModelAccess access() const {
    pipeline::polish::ModelAccess a;
    a.provider = [scripts = scripts](std::string_view id) -> llm::ProviderPtr {
      const auto it = scripts.find(std::string(id));
      // An unknown id gives a null provider, the case of a provider that does not exist.
      if (it == scripts.end()) return nullptr;
      return std::make_unique<ScriptedProvider>(it->second);
    };
    a.ready = [not_ready = not_ready](std::string_view id) { return !not_ready.contains(std::string(id)); };
    a.local_fallback_model = [m = local_model] { return m; };
    a.price = [prices = prices](std::string_view, std::string_view model) -> std::optional<pipeline::polish::Price> {
      const auto it = prices.find(std::string(model));
      if (it == prices.end()) return std::nullopt;
      return it->second;
    };
    a.hosted = [replies = hosted_replies, calls = hosted_calls](const pipeline::polish::HostedCleanUp& c)
        -> llm::LlmResult<std::string> {
      // The text is copied into strings of its own, so the record stays valid after the call.
      calls->push_back({std::string(c.base), std::string(c.text), std::string(c.transform),
                        {c.edits.begin(), c.edits.end()}, c.timeout_ms});
      if (replies.empty()) return std::string(c.text);
      // The call is already on the list, hence size() - 1 for its number: the first call reads
      // reply 0.
      return replies[std::min(calls->size() - 1, replies.size() - 1)];
    };
    return a;
  }
};

}  // namespace vorbellix::testing
