#pragma once
// A speech engine that answers from a script and remembers what it was asked.
#include <deque>
#include <expected>
#include <string>
#include <vector>

#include "stt/engine.hpp"

namespace vorbellix::pipeline::testing {

class ScriptedEngine : public stt::SttEngine {
 public:
  struct Call {
    std::size_t samples = 0;
    std::uint32_t sample_rate = 0;
    stt::TranscribeOptions options;
  };

  explicit ScriptedEngine(std::string id = "local.whisper", bool translates = false)
      : id_(std::move(id)), translates_(translates) {}

  // Answers in order; the last answer repeats once the script runs out.
  void answer(std::string text, std::optional<std::string> language) {
    stt::Transcript t;
    t.text = std::move(text);
    t.provider = id_;
    t.language = std::move(language);
    script_.push_back(std::move(t));
  }
  void fail(stt::SttError error) { script_.push_back(std::unexpected(std::move(error))); }

  std::string id() const override { return id_; }
  std::string name() const override { return "Scripted"; }
  stt::EngineCapabilities capabilities() const override {
    stt::EngineCapabilities c;
    c.supports_translation = translates_;
    return c;
  }
  std::expected<void, stt::SttError> check() override { return {}; }
  std::expected<stt::Transcript, stt::SttError> transcribe(stt::AudioClip clip,
                                                           const stt::TranscribeOptions& options) override {
    calls.push_back({clip.samples.size(), clip.sample_rate, options});
    if (script_.empty()) return std::unexpected(stt::SttError::provider("nothing scripted"));
    auto next = script_.front();
    if (script_.size() > 1) script_.pop_front();
    return next;
  }

  std::vector<Call> calls;

 private:
  std::string id_;
  bool translates_;
  std::deque<std::expected<stt::Transcript, stt::SttError>> script_;
};

}  // namespace vorbellix::pipeline::testing
