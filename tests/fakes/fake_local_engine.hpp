/*
 * Stands in for a real speech engine, so tests can drive code written against LocalEngine and see
 * what it did. The public fields are script and record at once: a test sets state, load_error,
 * is_poisoned or a hook, and reads the call counters afterwards. load and unload move state
 * between Loaded and Empty, and probe hands that value back.
 */
#pragma once
// A local speech engine value without a model: its probe answers what the test sets, unloading is
// recorded, and transcribe answers a scripted result.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stt/local/engine_cache.hpp"

namespace vorbellix::testing {

class FakeLocalEngine final : public stt::local::LocalEngine {
 public:
  using State = stt::local::SlotState;
  FakeLocalEngine(stt::local::Family family, std::filesystem::path path = "fake.bin", State state = State::Loaded)
      : state(state), family_(family), path_(std::move(path)) {}

  std::string id() const override { return std::string(stt::local::provider_id(family_)); }
  std::string name() const override { return "fake " + std::string(stt::local::family_name(family_)); }
  stt::EngineCapabilities capabilities() const override { return {}; }
  std::expected<void, stt::SttError> check() override { return {}; }
  std::expected<stt::Transcript, stt::SttError> transcribe(stt::AudioClip, const stt::TranscribeOptions&) override {
    ++transcriptions;
    // The hook gets the engine itself, so it can change state or is_poisoned in the middle of a
    // call.
    if (on_transcribe) return on_transcribe(*this);
    stt::Transcript t;
    t.text = "fake text";
    t.provider = id();
    return t;
  }

  stt::local::Family family() const override { return family_; }
  const std::filesystem::path& model_path() const override { return path_; }
  State probe() override { return state; }
  void unload() override {
    ++unloads;
    // Runs before state becomes Empty, so the hook still sees the earlier state.
    if (on_unload) on_unload();
    state = State::Empty;
  }
  bool poisoned() override { return is_poisoned; }
  std::expected<void, stt::SttError> load() override {
    ++loads;
    // Stays set after a failure, so later loads fail too until the test clears it.
    if (load_error) return std::unexpected(*load_error);
    state = State::Loaded;
    return {};
  }
  // Hooks, counters, load_error and is_poisoned are not carried over.
  std::shared_ptr<stt::local::LocalEngine> fresh_copy() const override {
    return std::make_shared<FakeLocalEngine>(family_, path_, State::Empty);
  }

  State state;
  int unloads = 0;
  int transcriptions = 0;
  int loads = 0;
  std::optional<stt::SttError> load_error;
  bool is_poisoned = false;
  std::function<void()> on_unload;
  std::function<std::expected<stt::Transcript, stt::SttError>(FakeLocalEngine&)> on_transcribe;

 private:
  stt::local::Family family_;
  std::filesystem::path path_;
};

}  // namespace vorbellix::testing
