/*
 * Stands in for speech engines, voice detection, waiting and language routing, so pipeline tests
 * run on scripted answers and virtual time. A test fills the public maps and scripts first, lets
 * the pipeline run, then reads back the recorded calls, waits and tags. The router maps a language
 * to a choice and a choice to a shared scripted engine, then wraps that engine in a forwarder, so
 * the test and the pipeline work on the same script and call list. Nothing here takes a lock, so
 * the records must not be read while another thread is still calling in.
 */
#pragma once
// A speech engine that answers from a script and remembers what it was asked.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/session.hpp"
#include "stt/engine.hpp"
#include "stt/language_engines.hpp"
#include "stt/route.hpp"

namespace vorbellix::pipeline::testing {

class ScriptedEngine : public stt::SttEngine {
 public:
  struct Call {
    std::size_t samples = 0;
    std::uint32_t sample_rate = 0;
    stt::TranscribeOptions options;
  };

  explicit ScriptedEngine(std::string id = "local.whisper", bool translates = false, bool local = true)
      : id_(std::move(id)), translates_(translates), local_(local) {}

  // Answers in order; the last answer repeats once the script runs out.
  void answer(std::string text, std::optional<std::string> language) {
    stt::Transcript t;
    t.text = std::move(text);
    t.provider = id_;
    t.language = std::move(language);
    script_.push_back(std::move(t));
  }
  // A failure takes its place in the same queue as the answers, so a failure scripted last repeats
  // just as a last answer does.
  void fail(stt::SttError error) { script_.push_back(std::unexpected(std::move(error))); }

  std::string id() const override { return id_; }
  std::string name() const override { return "Scripted"; }
  stt::EngineCapabilities capabilities() const override {
    stt::EngineCapabilities c;
    c.supports_translation = translates_;
    c.runs_locally = local_;
    return c;
  }
  std::expected<void, stt::SttError> check() override { return {}; }
  std::expected<stt::Transcript, stt::SttError> transcribe(stt::AudioClip clip,
                                                           const stt::TranscribeOptions& options) override {
    // Recorded before the hook and before the script is looked at, so calls that end in an error
    // are counted too. Only the clip's size and rate are kept, not its samples.
    calls.push_back({clip.samples.size(), clip.sample_rate, options});
    // Runs before the answer is picked, so a hook can still script the reply to the very call that
    // triggered it.
    if (on_call) on_call();
    if (script_.empty()) return std::unexpected(stt::SttError::provider("nothing scripted"));
    // Has to be a copy, because pop_front destroys the element it came from. With A and B queued
    // the calls give A, B, B; a C added then comes only after one more B, since B is still at the
    // front.
    auto next = script_.front();
    if (script_.size() > 1) script_.pop_front();
    return next;
  }

  std::vector<Call> calls;
  std::function<void()> on_call;

 private:
  std::string id_;
  bool translates_;
  bool local_;
  std::deque<std::expected<stt::Transcript, stt::SttError>> script_;
};

// Hands a shared scripted engine out as an owned one.
struct ForwardEngine : stt::SttEngine {
  // The pointer must not be null: every method goes straight through it.
  explicit ForwardEngine(std::shared_ptr<ScriptedEngine> e) : e(std::move(e)) {}
  std::string id() const override { return e->id(); }
  std::string name() const override { return e->name(); }
  stt::EngineCapabilities capabilities() const override { return e->capabilities(); }
  std::expected<void, stt::SttError> check() override { return e->check(); }
  std::expected<stt::Transcript, stt::SttError> transcribe(stt::AudioClip c, const stt::TranscribeOptions& o) override {
    return e->transcribe(std::move(c), o);
  }
  std::shared_ptr<ScriptedEngine> e;
};

// Spans as (start, end) pairs, for comparisons.
inline std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs(const std::vector<stt::route::TimedSpan>& spans) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const auto& x : spans) out.emplace_back(x.start_ms, x.end_ms);
  return out;
}

// Voiced exactly where a frame has a sample that is not zero.
class LoudIsVoiced final : public audio::VoiceModel {
 public:
  float probability(std::span<const float> frame) override {
    for (float s : frame)
      if (s != 0.0f) return 1.0f;
    return 0.0f;
  }
};
inline audio::VoiceModelFactory loud_is_voiced() {
  return [] { return std::make_unique<LoudIsVoiced>(); };
}

// Virtual time: every wait is recorded and passes at once, unless the cancellation answers true.
class VirtualPause final : public session::Pause {
 public:
  // The wait is recorded before cancellation is asked, so a cancelled wait is listed but does not
  // move the clock. Waits of 100 ms and 200 ms with the second cancelled leave two entries and now
  // at 100 ms.
  bool wait(std::chrono::milliseconds duration, const std::function<bool()>& cancelled) override {
    waits.push_back(duration);
    if (cancelled && cancelled()) return false;
    now += duration;
    return true;
  }
  std::vector<std::chrono::milliseconds> waits;
  std::chrono::milliseconds now{0};
};

inline stt::LangIdResult identified(std::vector<std::pair<std::string, float>> probabilities, float elapsed_ms = 2.0f) {
  stt::LangIdResult r;
  auto labels = std::make_shared<std::vector<std::string>>();
  for (const auto& [label, p] : probabilities) {
    labels->push_back(label);
    // Scores are natural logarithms, pushed in step with the labels so that equal indexes belong
    // together: 0.5 becomes about -0.69, and 0 becomes minus infinity.
    r.scores.push_back(std::log(p));
  }
  r.labels = labels;
  r.names = labels;
  r.elapsed_ms = elapsed_ms;
  return r;
}

// A router with preference lists per language, one scripted engine per choice, identification by a
// function of the window, and Whisper segments per decoded text.
class ScriptedRouter : public stt::SpeechRouter {
 public:
  std::optional<stt::LangIdResult> identify_language(std::span<const float> samples) override {
    identified.push_back(samples.size());
    return identify ? identify(samples) : std::nullopt;
  }
  // The second value is the top preference even when it is left out, so a caller can see that it
  // got a substitute. With preferences A, B and A left out the result is B with A beside it; with
  // both left out it is no choice, with A beside it.
  stt::EngineForLanguage engine_for_language(std::string_view tag, std::span<const stt::EngineChoice> leave_out) override {
    asked.emplace_back(tag);
    // The tag has to match a key exactly: "en-US" does not fall back to an entry for "en".
    const auto it = preferences.find(std::string(tag));
    if (it == preferences.end() || it->second.empty()) return {};
    for (stt::EngineChoice c : it->second)
      if (std::find(leave_out.begin(), leave_out.end(), c) == leave_out.end()) return {c, it->second.front()};
    return {std::nullopt, it->second.front()};
  }
  std::unique_ptr<stt::SttEngine> engine_for_choice(stt::EngineChoice choice, std::string_view) override {
    const auto it = engines.find(choice);
    if (it == engines.end()) return nullptr;
    // Each call makes a new wrapper around the same engine, so the script carries on where the
    // last wrapper left it.
    return std::make_unique<ForwardEngine>(it->second);
  }
  std::optional<std::vector<stt::local::whisper::SegmentRecord>> whisper_segments(stt::EngineChoice choice, std::string_view,
                                                                                  std::string_view text) override {
    // Segments exist for the Whisper choice alone and are found by the decoded text; the language
    // tag plays no part.
    if (choice != stt::EngineChoice::Whisper) return std::nullopt;
    const auto it = segments.find(std::string(text));
    if (it == segments.end()) return std::nullopt;
    return it->second;
  }

  std::map<std::string, std::vector<stt::EngineChoice>> preferences;
  std::map<stt::EngineChoice, std::shared_ptr<ScriptedEngine>> engines;
  std::map<std::string, std::vector<stt::local::whisper::SegmentRecord>> segments;
  std::function<std::optional<stt::LangIdResult>(std::span<const float>)> identify;
  std::vector<std::size_t> identified;
  std::vector<std::string> asked;
};

}  // namespace vorbellix::pipeline::testing
