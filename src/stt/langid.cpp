/*
 * Scores how likely a clip is to be in each language, using a Whisper model that is loaded on
 * first use and then kept in a handle. `identify_with` runs one identification: the load takes and
 * releases the handle's lock, then the run takes it again and holds it through the inference, so
 * `unload` and other runs on the handle wait. Results share the label lists with the loaded state
 * and stay usable after an unload. Callers get scores or nothing, with errors going to the log.
 */
#include "stt/langid.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/try.hpp"
#include "models/integrity.hpp"
#include "stt/local/engine_cache.hpp"
#include "stt/local/run_result.hpp"
#include "stt/local/whisper.hpp"
#include "stt/model_plan.hpp"

namespace vorbellix::stt {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::stt::langid";
constexpr std::string_view kFallbackName = "lang-id-voxlingua107-ecapa";
constexpr std::size_t kMostAnalysed = 480'000;  // 30 s at 16 kHz
constexpr std::size_t kMostSamples = 2'147'483'647;

// `hardware_concurrency` may answer 0 when the count is unknown; the clamp turns that into 1, and
// 16 cores into 4.
int langid_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n, 1u, 4u));
}

// The outcome of one run before logging: a result, too little audio (quiet), or an error.
struct TooShort {};
using RunOutcome = std::variant<LangIdResult, TooShort, SttError>;

RunOutcome run_identification(LangIdHandle& handle, std::span<const float> samples) {
  if (auto loaded = local::load_langid_model(handle); !loaded) return loaded.error();
  auto g = handle.loaded.lock();
  if (!g) return SttError::provider("langid lock poisoned");
  // The load let go of the lock before it was taken again here, so an unload in between can have
  // emptied the state.
  if (!**g) return SttError::model_missing(handle.name);
  LoadedLangId& state = ***g;
  if (samples.empty() || samples.size() < state.min_samples) return TooShort{};
  if (samples.size() > kMostSamples) return SttError::provider(fmt::format("length {} exceeds i32::MAX", samples.size()));

  // Started after the load and the wait for the lock, so `elapsed_ms` leaves both out.
  const auto start = std::chrono::steady_clock::now();
  auto probabilities = state.context->language_probabilities(samples, langid_threads());
  if (!probabilities) return SttError::provider(fmt::format("language ID failed: {}", probabilities.error().text));

  LangIdResult result;
  // Every label starts at minus infinity, and a zero, negative or non-finite probability leaves it
  // there. A probability of 0.5 becomes about -0.69.
  result.scores.assign(state.labels->size(), -std::numeric_limits<float>::infinity());
  // Probabilities and labels are paired by index; the shorter list ends the loop, so surplus
  // probabilities are dropped.
  for (std::size_t i = 0; i < probabilities->size() && i < result.scores.size(); ++i) {
    const float p = (*probabilities)[i];
    if (p > 0.0f && std::isfinite(p)) result.scores[i] = std::log(p);
  }
  result.labels = state.labels;
  result.names = state.names;
  // 16 samples make a millisecond: 80,000 samples give 5,000 ms, and 800,000 are capped to
  // 480,000, giving 30,000 ms.
  result.analysed_ms = static_cast<std::uint32_t>(std::min(samples.size(), kMostAnalysed) / 16);
  result.elapsed_ms =
      std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
  return result;
}

}  // namespace

// The name is made from the member `path`, since `model_path` has been moved from by then. This
// relies on `path` being declared before `name` in the struct.
LangIdHandle::LangIdHandle(std::filesystem::path model_path, std::shared_ptr<models::integrity::Record> checked)
    : path(std::move(model_path)), name(local::engine_label(path, kFallbackName)), checked(std::move(checked)) {}

void LangIdHandle::unload() {
  // Must stay declared before the guard: locals are destroyed in reverse order, so the guard goes
  // first and the model is freed outside the lock.
  std::optional<LoadedLangId> freed;  // released after the lock is let go
  auto g = loaded.lock();
  if (!g) return;
  freed = std::exchange(**g, std::nullopt);
}

std::string langid_label(std::string label) {
  if (label == "iw") return "he";
  if (label == "jw") return "jv";
  return label;
}

std::size_t langid_min_samples(std::int64_t min_ms, std::uint64_t rate) {
  if (rate > 2'147'483'647u) rate = 16'000;
  if (min_ms < 0) min_ms = 0;
  // Multiplying before dividing keeps rates that are not whole thousands exact to the sample. 500
  // ms at 16,000 gives 8,000; 1 ms at 500 rounds down to 0 and is raised to 1 below.
  const std::uint64_t n = static_cast<std::uint64_t>(min_ms) * rate / 1000;
  return std::max<std::size_t>(1, static_cast<std::size_t>(n));
}

std::shared_ptr<LangIdHandle> shared_langid_handle(core::Guarded<std::shared_ptr<LangIdHandle>>& slot,
                                                   const std::filesystem::path& path,
                                                   const std::shared_ptr<models::integrity::Record>& checked) {
  std::shared_ptr<LangIdHandle> replaced;  // freed after the slot's lock is let go
  auto g = slot.lock();
  if (!g) return std::make_shared<LangIdHandle>(path, checked);
  // Only the path is compared; on a match the handle keeps the record it was made with and
  // `checked` is not used.
  if (**g && (**g)->path == path) return **g;
  replaced = std::exchange(**g, std::make_shared<LangIdHandle>(path, checked));
  return **g;
}

std::optional<LangIdResult> identify_with(LangIdHandle& handle, std::span<const float> samples) {
  RunOutcome outcome = run_identification(handle, samples);
  if (auto* result = std::get_if<LangIdResult>(&outcome)) return std::move(*result);
  if (const auto* error = std::get_if<SttError>(&outcome))
    core::log::warn(kTarget, "language identification failed: {}", error->message());
  return std::nullopt;
}

std::optional<LangIdResult> identify_language(const ModelPlan& plan, std::span<const float> samples) {
  if (!plan.langid) return std::nullopt;
  return identify_with(*plan.langid, samples);
}

namespace local {

// The lock is held for the whole load, so a second caller waits and then finds the model loaded
// instead of loading it twice.
std::expected<void, SttError> load_langid_model(LangIdHandle& handle) {
  auto g = handle.loaded.lock();
  if (!g) return std::unexpected(SttError::provider("langid lock poisoned"));
  if (**g) return {};
  silence_transcribe_log();
  std::error_code ec;
  (void)std::filesystem::status(handle.path, ec);
  if (ec || !std::filesystem::exists(handle.path, ec)) return std::unexpected(SttError::model_missing(handle.name));
  VX_TRY_AS(handle.checked->check_path_before_load(handle.path), SttError::provider);

  auto model = load_model_file(handle.path);
  if (!model) return std::unexpected(SttError::provider(fmt::format("could not load {}: {}", handle.name, model.error().text)));
  if (!(*model)->shape().multilingual)
    return std::unexpected(SttError::provider(
        fmt::format("not a language-ID model: {}: langid info: the model knows one language only", handle.name)));
  // Their order matters: `run_identification` matches probabilities to these codes by position, so
  // the list must not be sorted or filtered.
  std::vector<std::string> codes = whisper_runtime::language_codes();
  if (codes.empty())
    return std::unexpected(SttError::provider(fmt::format("no labels in {}: the model lists no languages", handle.name)));
  auto session = whisper_runtime::Session::open(*model);
  if (!session)
    return std::unexpected(
        SttError::provider(fmt::format("could not open a session on {}: {}", handle.name, session.error().text)));

  for (std::string& code : codes) code = langid_label(std::move(code));
  // Built apart and stored only as the last step, so a failure above leaves the handle empty and
  // the next call tries again.
  LoadedLangId state;
  state.model = std::move(*model);
  state.context = std::move(*session);
  state.labels = std::make_shared<const std::vector<std::string>>(std::move(codes));
  state.names = std::make_shared<const std::vector<std::string>>(whisper_runtime::language_names());
  state.min_samples = langid_min_samples(kLangIdMinMs, whisper_runtime::kSampleRate);
  **g = std::move(state);
  return {};
}

}  // namespace local

}  // namespace vorbellix::stt
