/*
 * Stands in for a model runtime by passing one shared record and a copy of the script down from
 * backend to model to context. The record is common to everything a backend made, so counts add up
 * across models, while a script change reaches only models loaded afterwards. A caller tokenizes a
 * rendered prompt, decodes it at the end of the cache, then reads scores by index or through the
 * sampler; each successful decode replaces the scores of the one before.
 */
#pragma once
// A deterministic text runtime: every byte is a token (byte + 3; 1 starts a text, 2 ends an
// answer), the chat renders as "<S>{system}<U>{user}<A>", and the scores after the last "<A>"
// spell out `answer`, then the end token. Contexts keep their cache like a real one, so reuse and
// draft checks behave as they would; every load, free, context and decode is recorded.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "llm/local/engine.hpp"

namespace vorbellix::testing {

namespace local = llm::local;

// Writers in these classes hold the mutex; a test that reads a field directly must do so when no
// run is going on.
struct FakeTextRecord {
  std::mutex m;
  std::vector<std::string> events;  // "load <file>", "free <file>"
  std::vector<std::uint32_t> contexts;  // n_ctx of each context opened
  std::vector<std::size_t> decodes;  // tokens of each decode
  int chain_samples = 0;
  void note(std::string e) {
    std::lock_guard<std::mutex> l(m);
    events.push_back(std::move(e));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> l(m);
    return events;
  }
};

struct FakeTextScript {
  std::string answer = "Hello there.";
  int n_ctx_train = 8192;
  std::optional<std::string> chat_template = std::string("fake");
  bool refuse_remove = false;
  bool fail_decode_after_prompt = false;
};

inline constexpr local::Token kFakeBos = 1;
inline constexpr local::Token kFakeEos = 2;
// 256 byte values plus the three ids below them, so the highest token is 258.
inline constexpr int kFakeVocab = 259;

// The cast through unsigned char keeps bytes above 127 positive where char is signed: 0xC3 becomes
// 195 + 3 = 198, a valid score index.
inline local::Token fake_token(char c) { return static_cast<local::Token>(static_cast<unsigned char>(c)) + 3; }

class FakeTextContext final : public local::TextContext {
 public:
  FakeTextContext(std::shared_ptr<FakeTextRecord> record, const FakeTextScript& script)
      : record_(std::move(record)), script_(script) {}
  std::uint32_t batch_capacity() const override { return 512; }
  // Scores are kept for tokens from outputs_from on. The refusals and the scripted failure come
  // before any change, so a failed decode leaves cache, scores and record as they were.
  core::Status decode(std::span<const local::Token> tokens, std::int32_t first_pos, std::size_t outputs_from) override {
    if (tokens.size() > 512) return core::fail("decode: too many tokens");
    // Tokens may only be appended, so a caller that rejected a draft must first cut the cache back
    // with remove_from.
    if (static_cast<std::size_t>(first_pos) != kv_.size()) return core::fail("decode: position " + std::to_string(first_pos) +
                                                                             " is not the cache's end " + std::to_string(kv_.size()));
    // Only a decode asking for scores on its first token fails, which lets through a prompt of
    // several tokens with scores on its last one.
    if (script_.fail_decode_after_prompt && outputs_from == 0) return core::fail("decode: the device is gone");
    {
      std::lock_guard<std::mutex> l(record_->m);
      record_->decodes.push_back(tokens.size());
    }
    outputs_.clear();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      kv_.push_back(tokens[i]);
      if (i < outputs_from) {
        // An empty entry keeps indices equal to positions in the batch; logits gives an empty span
        // for it.
        outputs_.emplace_back();
        continue;
      }
      std::vector<float> scores(kFakeVocab, 0.0f);
      // The token was appended first, so these scores are for what follows it, even in the middle
      // of a draft.
      scores[static_cast<std::size_t>(next_after(kv_))] = 1.0f;
      outputs_.push_back(std::move(scores));
    }
    return {};
  }
  // The span points into outputs_ and is valid until the next successful decode.
  std::span<const float> logits(std::int32_t index) const override {
    if (index < 0 || static_cast<std::size_t>(index) >= outputs_.size()) return {};
    return outputs_[static_cast<std::size_t>(index)];
  }
  bool remove_from(std::int32_t pos) override {
    if (script_.refuse_remove) return false;
    // Shrinks only: a position at or past the end changes nothing and still succeeds.
    if (static_cast<std::size_t>(pos) < kv_.size()) kv_.resize(static_cast<std::size_t>(pos));
    return true;
  }
  void clear_memory() override { kv_.clear(); }

 private:
  // Counts the tokens after the last "<A>" and answers with the character at that offset: for
  // "Hi", offset 0 gives H, 1 gives i and 2 the end token. Only the count matters, so a wrong
  // draft token also moves the offset on until it is removed.
  local::Token next_after(const std::vector<local::Token>& seq) const {
    const std::vector<local::Token> marker = {fake_token('<'), fake_token('A'), fake_token('>')};
    const auto at = std::find_end(seq.begin(), seq.end(), marker.begin(), marker.end());
    if (at == seq.end()) return kFakeEos;
    const auto offset = static_cast<std::size_t>(seq.end() - (at + 3));
    return offset < script_.answer.size() ? fake_token(script_.answer[offset]) : kFakeEos;
  }
  std::shared_ptr<FakeTextRecord> record_;
  FakeTextScript script_;
  std::vector<local::Token> kv_;
  std::vector<std::vector<float>> outputs_;
};

class FakeChain final : public local::TextSampler {
 public:
  explicit FakeChain(std::shared_ptr<FakeTextRecord> record) : record_(std::move(record)) {}
  core::Result<local::Token> sample(local::TextContext& context, std::int32_t index) override {
    const auto scores = context.logits(index);
    if (scores.empty()) return core::fail("sample: no scores");
    std::lock_guard<std::mutex> l(record_->m);
    ++record_->chain_samples;
    return static_cast<local::Token>(std::max_element(scores.begin(), scores.end()) - scores.begin());
  }
  void accept(local::Token) override {}

 private:
  std::shared_ptr<FakeTextRecord> record_;
};

class FakeTextModel final : public local::TextModel {
 public:
  FakeTextModel(std::shared_ptr<FakeTextRecord> record, FakeTextScript script, std::string name)
      : record_(std::move(record)), script_(std::move(script)), name_(std::move(name)) {}
  ~FakeTextModel() override { record_->note("free " + name_); }
  int n_ctx_train() const override { return script_.n_ctx_train; }
  std::optional<std::string> chat_template() const override { return script_.chat_template; }
  // Reads two turns, system then user, without checking the span, so the caller must pass at least
  // two.
  core::Result<std::string> apply_chat_template(const std::string& tmpl, std::span<const local::ChatTurn> turns,
                                                bool) const override {
    if (tmpl != "fake") return core::fail("chat template: unknown");
    return "<S>" + turns[0].content + "<U>" + turns[1].content + "<A>";
  }
  core::Result<std::vector<local::Token>> tokenize(std::string_view text, bool add_special, bool) const override {
    std::vector<local::Token> out;
    if (add_special) out.push_back(kFakeBos);
    for (char c : text) out.push_back(fake_token(c));
    return out;
  }
  std::string token_bytes(local::Token t) const override {
    if (t < 3) return {};
    return std::string(1, static_cast<char>(t - 3));
  }
  bool is_end_of_generation(local::Token t) const override { return t == kFakeEos; }
  // The size is recorded but not enforced: the cache can grow past n_ctx without an error, so
  // limits have to come from the caller.
  core::Result<std::unique_ptr<local::TextContext>> open_context(std::uint32_t n_ctx, std::uint32_t) override {
    {
      std::lock_guard<std::mutex> l(record_->m);
      record_->contexts.push_back(n_ctx);
    }
    return std::unique_ptr<local::TextContext>(std::make_unique<FakeTextContext>(record_, script_));
  }
  std::unique_ptr<local::TextSampler> sampling_chain(const local::ChainParams&) const override {
    return std::make_unique<FakeChain>(record_);
  }

 private:
  std::shared_ptr<FakeTextRecord> record_;
  FakeTextScript script_;
  std::string name_;
};

class FakeTextBackend final : public local::TextBackend {
 public:
  core::Result<std::shared_ptr<local::TextModel>> load(const std::filesystem::path& path) override {
    const std::string name = path.filename().string();
    // Matched by file name alone, and checked before the record, so a failed load leaves no event.
    if (broken.contains(name)) return core::fail("could not load " + path.string() + ": bad magic");
    record->note("load " + name);
    return std::shared_ptr<local::TextModel>(std::make_shared<FakeTextModel>(record, script, name));
  }
  std::shared_ptr<FakeTextRecord> record = std::make_shared<FakeTextRecord>();
  FakeTextScript script;
  std::set<std::string> broken;
};

}  // namespace vorbellix::testing
