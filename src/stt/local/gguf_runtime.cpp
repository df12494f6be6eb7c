/*
 * Turns a model path into an open session in fixed steps: the file exists, the backend is
 * initialised, the path is well formed, the integrity record accepts the file, then the backend
 * loads the model and opens a session on it. The first step to fail ends the load with an
 * SttError. A backend made by `unsupported` already stops at initialisation.
 */
#include "stt/local/gguf_runtime.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "models/integrity.hpp"
#include "models/registry.hpp"

namespace vorbellix::stt::local::gguf_runtime {

const core::Status& Backend::initialised() {
  // Concurrent first callers wait here for one initialisation. A returned failure is kept and not
  // retried; an exception would leave the flag unset, so the next call would try again.
  std::call_once(once_, [this] { init_ = initialise(); });
  return init_;
}

namespace {

class Unsupported final : public Backend {
 public:
  explicit Unsupported(std::string reason) : reason_(std::move(reason)) {}
  core::Result<std::shared_ptr<Model>> load(const std::filesystem::path& path) override {
    return core::fail("load " + path.string() + ": " + reason_);
  }
  core::Result<std::unique_ptr<Session>> open(std::shared_ptr<Model>) override {
    return core::fail("session init: " + reason_);
  }

 protected:
  core::Status initialise() override { return core::fail(reason_); }

 private:
  std::string reason_;
};

}  // namespace

std::shared_ptr<Backend> unsupported(std::string reason) { return std::make_shared<Unsupported>(std::move(reason)); }

}  // namespace vorbellix::stt::local::gguf_runtime

namespace vorbellix::stt::local {

std::expected<GgufSession, SttError> load_gguf_session(const std::filesystem::path& path, std::string_view label,
                                                       gguf_runtime::Backend& backend, const core::Clock& clock,
                                                       models::integrity::Record& checked) {
  silence_transcribe_log();
  std::error_code ec;
  // With the error code passed in, a path that cannot be examined counts as missing instead of
  // throwing.
  if (!std::filesystem::exists(path, ec)) return std::unexpected(SttError::model_missing(std::string(label)));
  // Taken before initialisation and the integrity check, so the logged time includes both.
  const auto start = clock.steady();
  const auto fail_load = [&](const std::string& why) {
    return std::unexpected(SttError::provider(fmt::format("could not load {}: {}", label, why)));
  };
  if (const core::Status& init = backend.initialised(); !init) return fail_load(init.error().text);
  // An interface taking C strings would stop at the zero byte and could open another file than the
  // one named.
  if (path.native().find('\0') != std::string::npos) return fail_load("load " + path.string() + ": the path holds a zero byte");
  // Must precede the backend's load, so that a file the record rejects never reaches the model
  // parser.
  VX_TRY_AS(checked.check_path_before_load(path), SttError::provider);
  auto model = backend.load(path);
  if (!model) return fail_load(model.error().text);
  auto session = backend.open(*model);
  if (!session) {
    return std::unexpected(SttError::provider(fmt::format("could not open a session: {}", session.error().text)));
  }
  models::registry::note_model_load();
  core::log::info("vorbellix_lib::stt::local", "{} loaded in {} ms", label,
                  elapsed_ms_since(start, clock.steady()));
  return GgufSession(std::move(*model), std::move(*session));
}

}  // namespace vorbellix::stt::local
