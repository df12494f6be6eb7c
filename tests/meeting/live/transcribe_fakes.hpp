/*
 * ScriptedRouter picks an engine by the preferences a test sets and lends it out wrapped in a
 * LentEngine, which passes each call on to a shared ScriptedEngine. The test keeps its own pointer
 * to that engine, so the recorded calls can still be read after the code under test has destroyed
 * the one it was given. The records are plain containers without a lock: read them when no other
 * thread is still calling.
 */
#pragma once
// Scripted speech engines and a scripted router for meeting transcription: answers per call,
// detected languages, every error kind, capability flags and identification scores, with every
// call recorded against a timer the test moves by hand.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/timer.hpp"
#include "stt/engine.hpp"
#include "stt/engine_choice.hpp"
#include "stt/langid.hpp"
#include "stt/language_engines.hpp"

namespace vorbellix::meeting::testing {

// What one transcribe call was given. The options are a full copy, while of the audio just the
// sample count and the stated duration are kept.
struct EngineCall {
  // Stays at 0 for an engine built without a timer.
  std::chrono::milliseconds at{0};
  std::size_t samples = 0;
  std::uint32_t duration_ms = 0;
  stt::TranscribeOptions options;
};

inline std::expected<stt::Transcript, stt::SttError> heard(std::string text,
                                                           std::optional<std::string> language = std::nullopt) {
  stt::Transcript t;
  t.text = std::move(text);
  t.language = std::move(language);
  return t;
}
inline std::expected<stt::Transcript, stt::SttError> failed(stt::SttError error) { return std::unexpected(std::move(error)); }

// Capabilities with the two flags meeting transcription reads.
inline stt::EngineCapabilities caps(bool takes_language, bool takes_terms) {
  stt::EngineCapabilities c;
  c.accepts_language = takes_language;
  c.accepts_vocabulary = takes_terms;
  return c;
}

class ScriptedEngine final : public stt::SttEngine {
 public:
  explicit ScriptedEngine(std::shared_ptr<core::ManualTimer> timer = nullptr, stt::EngineCapabilities caps = {})
      : timer_(std::move(timer)), caps_(caps) {}

  std::string id() const override { return "scripted"; }
  std::string name() const override { return "Scripted"; }
  stt::EngineCapabilities capabilities() const override { return caps_; }
  std::expected<void, stt::SttError> check() override { return {}; }
  std::expected<stt::Transcript, stt::SttError> transcribe(stt::AudioClip clip,
                                                           const stt::TranscribeOptions& options) override {
    // Recorded before an answer is chosen, so failed and unscripted calls count too.
    calls.push_back({timer_ ? timer_->elapsed() : std::chrono::milliseconds{0}, clip.samples.size(), clip.duration_ms,
                     options});
    if (answers.empty()) return otherwise;
    // A copy, because pop_front destroys the front element.
    auto next = answers.front();
    // With answers a and b the calls give a, b, b and so on; with `repeat_last` off they give a, b
    // and then `otherwise`.
    if (answers.size() > 1 || !repeat_last) answers.pop_front();
    return next;
  }

  // Answers in call order; the last one repeats when `repeat_last` is set, else `otherwise` follows.
  std::deque<std::expected<stt::Transcript, stt::SttError>> answers;
  bool repeat_last = true;
  // An error and not an empty transcript, so a call the test did not foresee shows up as a
  // provider failure.
  std::expected<stt::Transcript, stt::SttError> otherwise = failed(stt::SttError::provider("no answer scripted"));
  std::vector<EngineCall> calls;

 private:
  std::shared_ptr<core::ManualTimer> timer_;
  stt::EngineCapabilities caps_;
};

// Hands the router's shared fakes out as the owned engines its interface answers with.
class LentEngine final : public stt::SttEngine {
 public:
  // The engine must not be null, as the methods use it unchecked; engine_for_choice returns early
  // in that case. Destroying this wrapper gives up one share and leaves the scripted engine to its
  // other owners.
  explicit LentEngine(std::shared_ptr<ScriptedEngine> engine) : engine_(std::move(engine)) {}
  std::string id() const override { return engine_->id(); }
  std::string name() const override { return engine_->name(); }
  stt::EngineCapabilities capabilities() const override { return engine_->capabilities(); }
  std::expected<void, stt::SttError> check() override { return engine_->check(); }
  std::expected<stt::Transcript, stt::SttError> transcribe(stt::AudioClip clip,
                                                           const stt::TranscribeOptions& options) override {
    return engine_->transcribe(std::move(clip), options);
  }

 private:
  std::shared_ptr<ScriptedEngine> engine_;
};

class ScriptedRouter final : public stt::SpeechRouter {
 public:
  // The samples have no influence on the answer. Until a test sets one, no language is identified.
  std::optional<stt::LangIdResult> identify_language(std::span<const float> samples) override {
    identified.push_back(samples.size());
    return identification;
  }
  // Takes the first preferred engine that is not left out: with preferences A, B and A left out it
  // chooses B. `chosen` keeps its default when the tag has no entry or all its engines are left
  // out. Tags are compared as whole strings, so an entry for "en" does not serve "en-US".
  stt::EngineForLanguage engine_for_language(std::string_view tag,
                                             std::span<const stt::EngineChoice> leave_out) override {
    // The left-out list is a view into the caller's memory, so its elements are copied for the
    // record.
    asked.push_back({std::string(tag), {leave_out.begin(), leave_out.end()}});
    stt::EngineForLanguage out;
    const auto it = preferences.find(std::string(tag));
    if (it == preferences.end()) return out;
    for (stt::EngineChoice c : it->second) {
      if (std::find(leave_out.begin(), leave_out.end(), c) != leave_out.end()) continue;
      out.chosen = c;
      break;
    }
    return out;
  }
  // The request is recorded even when no engine is set for the choice and null is returned. The
  // tag goes into the record but does not affect which engine is handed out.
  std::unique_ptr<stt::SttEngine> engine_for_choice(stt::EngineChoice choice, std::string_view tag) override {
    handed.push_back({choice, std::string(tag)});
    const auto it = engines.find(choice);
    // An entry holding a null pointer counts as no engine, which keeps LentEngine from wrapping
    // null.
    if (it == engines.end() || !it->second) return nullptr;
    return std::make_unique<LentEngine>(it->second);
  }
  std::optional<std::vector<stt::local::whisper::SegmentRecord>> whisper_segments(stt::EngineChoice, std::string_view,
                                                                                  std::string_view) override {
    return std::nullopt;
  }

  // Identification scores as probabilities (stored as their logarithms, as the classifier gives them).
  void identify(std::vector<std::pair<std::string, float>> probabilities) {
    stt::LangIdResult r;
    auto labels = std::make_shared<std::vector<std::string>>();
    for (const auto& [label, p] : probabilities) {
      labels->push_back(label);
      // Pushed in step with the label, so score i belongs to label i. A probability of 1 becomes
      // 0, 0.5 becomes about -0.69, and 0 becomes minus infinity.
      r.scores.push_back(std::log(p));
    }
    r.labels = labels;
    // Names and labels are the same shared list, so a name here reads exactly like its label.
    r.names = labels;
    identification = r;
  }

  std::optional<stt::LangIdResult> identification;
  // Engines per language tag, the most preferred first.
  std::map<std::string, std::vector<stt::EngineChoice>> preferences;
  std::map<stt::EngineChoice, std::shared_ptr<ScriptedEngine>> engines;
  // The number of samples of each identify_language call, in call order.
  std::vector<std::size_t> identified;
  // The tag and left-out engines of each engine_for_language call, in call order; the length shows
  // how often the router was asked.
  std::vector<std::pair<std::string, std::vector<stt::EngineChoice>>> asked;
  std::vector<std::pair<stt::EngineChoice, std::string>> handed;
};

}  // namespace vorbellix::meeting::testing
