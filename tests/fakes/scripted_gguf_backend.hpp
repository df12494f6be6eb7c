/*
 * Stands in for the speech runtime so that tests can decide load, open and run results without a
 * model file. Sessions hold no script of their own: each run is logged in the backend and answered
 * from it, so the records span all sessions in call order. The flags, answer and script are read
 * at call time and can change between calls.
 */
#pragma once
// A GGUF speech runtime that plays back what the test sets and records each run.
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "stt/local/gguf_runtime.hpp"

namespace vorbellix::testing {

class ScriptedGgufBackend final : public stt::local::gguf_runtime::Backend {
 public:
  struct ScriptedModel final : stt::local::gguf_runtime::Model {};
  class ScriptedSession final : public stt::local::gguf_runtime::Session {
   public:
    // Keeps a reference, so the backend must outlive the sessions it opened.
    explicit ScriptedSession(ScriptedGgufBackend& b) : backend_(b) {}
    stt::local::RunOutcome run(std::span<const float> samples,
                               const stt::local::gguf_runtime::RunParams& params) override {
      backend_.params.push_back(params);
      // Just the length is kept; a test that needs the audio itself must look at it in script.
      backend_.samples.push_back(samples.size());
      // The run is recorded first, so size minus one is its index: the first run is number 0.
      // Clearing samples starts the numbering again.
      if (backend_.script) return backend_.script(backend_.samples.size() - 1, samples);
      return backend_.answer;
    }

   private:
    ScriptedGgufBackend& backend_;
  };

  core::Result<std::shared_ptr<stt::local::gguf_runtime::Model>> load(const std::filesystem::path& path) override {
    if (fail_load) return core::fail("load " + path.string() + ": bad magic");
    // Counts successful loads; one refused by fail_load returns before this.
    ++loads;
    return std::shared_ptr<stt::local::gguf_runtime::Model>(std::make_shared<ScriptedModel>());
  }
  core::Result<std::unique_ptr<stt::local::gguf_runtime::Session>> open(
      std::shared_ptr<stt::local::gguf_runtime::Model>) override {
    if (fail_open) return core::fail("session init: out of memory");
    return std::unique_ptr<stt::local::gguf_runtime::Session>(std::make_unique<ScriptedSession>(*this));
  }

  // The answer of every run, unless `script` answers run number n itself.
  stt::local::RunOutcome answer = stt::local::RawRun{" spoken text ", {}, std::nullopt};
  std::function<stt::local::RunOutcome(std::size_t n, std::span<const float> samples)> script;
  bool fail_load = false;
  bool fail_open = false;
  int loads = 0;
  std::vector<stt::local::gguf_runtime::RunParams> params;
  std::vector<std::size_t> samples;

 protected:
  core::Status initialise() override { return {}; }
};

}  // namespace vorbellix::testing
