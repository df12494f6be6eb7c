/*
 * Turns one audio clip into a transcript by way of whisper.cpp. The clip is checked first, then
 * the engine's session slot is filled if it is empty, and the passes run one after another under
 * the session lock, so one caller at a time uses the session. The pass number alone decides how
 * prompt, temperature and context differ between passes, and the repetition guard decides whether
 * another pass runs and which decode is kept. The kept text and its segments are then stored in
 * the engine's last result, under a lock of its own, once the session lock is released.
 */
#include "stt/local/whisper.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "models/integrity.hpp"
#include "models/registry.hpp"
#include "stt/internal/local/whisper_guard.hpp"
#include "stt/local/whisper_priming.hpp"
#include "text/white_space.hpp"

namespace vorbellix::stt::local {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::stt::local::whisper";
// Counted in tokens, and applied only when a style sentence leads the prompt.
constexpr std::size_t kPromptBudget = 200;
// Both retries use this value, whatever temperature the caller asked for.
constexpr float kRetryTemperature = 0.2f;

// Clamps before narrowing, because a plain cast would wrap: -40 ms becomes 0 here, not a time of
// about 49 days.
std::uint32_t clamp_ms(std::int64_t ms) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::uint32_t>::max()));
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so a two-byte "é" counts
// once.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

WhisperEngine::WhisperEngine(std::filesystem::path model_path, std::shared_ptr<const core::Clock> clock,
                             std::shared_ptr<models::integrity::Record> checked)
    : SlotEngine(Family::Whisper, std::move(model_path), "whisper", "whisper session", std::move(clock),
                 std::move(checked)) {}

std::string WhisperEngine::id() const { return std::string(provider_id(Family::Whisper)); }
std::string WhisperEngine::name() const { return fmt::format("Whisper ({})", label()); }

EngineCapabilities WhisperEngine::capabilities() const {
  EngineCapabilities caps;
  caps.max_audio_seconds = kLocalMaxAudioSeconds;
  caps.runs_locally = true;
  caps.accepts_language = true;
  caps.accepts_vocabulary = true;
  // The lookup goes by file name alone; a model file the registry has no row for is reported as
  // unable to translate.
  const auto* row = models::registry::model_for_file(model_path().filename().string());
  caps.supports_translation = row != nullptr && row->supports_translation;
  return caps;
}

// The copy shares the clock and the integrity record but not the loaded session or the last
// result, so it opens a session of its own on first use.
std::shared_ptr<LocalEngine> WhisperEngine::fresh_copy() const {
  auto copy = std::make_shared<WhisperEngine>(model_path(), clock(), checked());
  copy->set_threads(threads_);
  return copy;
}

std::expected<void, SttError> WhisperEngine::load() { return whisper::ensure_session(*this); }

std::expected<Transcript, SttError> WhisperEngine::transcribe(AudioClip clip, const TranscribeOptions& options) {
  // Rate and length are checked before the session, so an unusable clip is refused without the
  // cost of loading a model.
  VX_TRY(check_local_rate(clip));
  VX_TRY(check_local_length(clip));
  VX_TRY(whisper::ensure_session(*this));
  // Taken after the session is ready: elapsed_ms covers waiting for the lock and all passes, but
  // not the model load.
  const auto start = clock()->steady();
  const std::string label = this->label();

  // Declared outside the block so that the result outlives the lock, which is released before the
  // result is unpacked.
  std::expected<whisper::PassesResult, SttError> passes;
  {
    auto g = session.lock();
    if (!g) return std::unexpected(SttError::provider("whisper session lock poisoned"));
    // ensure_session gave up its lock when it returned, so the slot has to be tested again under
    // this one before it is dereferenced.
    if (!**g) return std::unexpected(SttError::model_missing(label));
    auto& loaded = ***g;
    passes = whisper::decode_with_retries(clip.samples.size(), [&](int pass) {
      return whisper::run_pass(loaded, clip.samples, options, pass, threads_);
    });
  }
  const whisper::PassesResult runs = VX_TRY(std::move(passes));

  const RawRun& chosen = runs.decodes[runs.chosen];
  Transcript t;
  // The final text may have had a loop cut out, while language and segments come from the chosen
  // decode as it was, so the segments can hold more words than the text.
  t.text = whisper::remember_result(*this, runs.text, chosen);
  t.provider = std::string(provider_id(Family::Whisper));
  t.model = label;
  t.language = chosen.language;
  t.elapsed_ms = elapsed_ms_since(start, clock()->steady());
  return t;
}

core::Result<std::shared_ptr<whisper_runtime::Model>> load_model_file(const std::filesystem::path& path) {
  // Evaluated once per process, on the first load; a mismatch is kept, and later calls return the
  // same error without touching their file.
  static const core::Status version = [] {
    const std::string library = whisper_runtime::library_version();
    const std::string built = whisper_runtime::built_version();
    if (whisper::version_matches(library, built)) return core::Status{};
    return core::Status(core::fail(
        fmt::format("whisper.cpp reports version {}, but this program was built against {}", library, built)));
  }();
  VX_TRY(version);
  auto model = whisper_runtime::Model::load(path);
  if (model) models::registry::note_model_load();
  return model;
}

namespace whisper {

std::shared_ptr<WhisperEngine> new_engine(std::filesystem::path model_path, std::shared_ptr<const core::Clock> clock,
                                          std::shared_ptr<models::integrity::Record> checked) {
  return std::make_shared<WhisperEngine>(std::move(model_path), std::move(clock), std::move(checked));
}

// The slot lock is held through the whole load, so a second caller waits and then finds the
// session ready, rather than loading the model twice.
std::expected<void, SttError> ensure_session(WhisperEngine& engine) {
  auto g = engine.session.lock();
  if (!g) return std::unexpected(SttError::provider("whisper session lock poisoned"));
  if (**g) return {};
  silence_transcribe_log();
  if (auto ok = engine.check(); !ok) return ok;
  // Must come before load_model_file, so that a file failing this check is not handed to the
  // whisper.cpp loader.
  VX_TRY_AS(engine.checked()->check_path_before_load(engine.model_path()), SttError::provider);
  auto model = load_model_file(engine.model_path());
  if (!model) {
    return std::unexpected(SttError::provider(fmt::format("could not load {}: {}", engine.label(), model.error().text)));
  }
  // The slot is assigned only after both model and session exist; a failure at either step leaves
  // it empty, and the next call tries again.
  auto session = whisper_runtime::Session::open(*model);
  if (!session) {
    return std::unexpected(SttError::provider(fmt::format("could not open a session: {}", session.error().text)));
  }
  **g = LoadedSession<whisper_runtime::Model, whisper_runtime::Session>(std::move(*model), std::move(*session));
  return {};
}

std::string remember_result(WhisperEngine& engine, std::string_view final_text, const RawRun& decode) {
  std::string text(text::trim(final_text));
  LastResult result{text, {}};
  for (const auto& s : decode.segments) {
    result.segments.push_back(
        SegmentRecord{std::string(text::trim(s.text)), clamp_ms(s.start_ms), clamp_ms(s.end_ms)});
  }
  // A poisoned lock does no harm here, since the old value is replaced whole and not read.
  auto g = engine.last_result.lock_ignoring_poison();
  *g = std::move(result);
  return text;
}

std::optional<std::string> initial_prompt(const TranscribeOptions& options, int pass, const TokenCounter& count_tokens) {
  static const std::vector<std::string> kNone;
  // Pass 2 sees neither vocabulary nor style and so runs with no prompt. kNone is a named object
  // so that both branches can bind to the reference.
  const auto& vocabulary = pass < 2 ? options.vocabulary : kNone;
  const std::optional<std::string> style = pass < 2 ? options.prompt : std::nullopt;
  std::optional<std::string_view> sentence;
  // A translation gets no style sentence and falls through to the bare vocabulary below.
  if (style && !options.translate) sentence = whisper_priming::priming_prompt(*style);
  if (sentence) {
    const auto cost = [&](std::string_view text) {
      // When the text cannot be tokenised, half its characters plus one stands in: 11 characters
      // count as 6 tokens.
      if (auto n = count_tokens(text)) return *n;
      return char_count(text) / 2 + 1;
    };
    // With a sentence of 20 tokens the total starts at 21; terms of 60 each bring it to 81, 141
    // and 201, so the third is dropped and two are kept.
    std::size_t total = cost(*sentence) + 1;
    std::vector<std::string> kept;
    for (const std::string& term : vocabulary) {
      const std::string_view trimmed = text::trim(term);
      if (trimmed.empty()) continue;
      total += cost(fmt::format(", {}", trimmed));
      // Stops at the first term that does not fit, without trying shorter ones after it, so the
      // vocabulary's order works as its priority.
      if (total > kPromptBudget) break;
      kept.emplace_back(trimmed);
    }
    if (kept.empty()) return std::string(*sentence);
    return fmt::format("{} {}.", *sentence, join(kept, ", "));
  }
  if (!vocabulary.empty()) return join(vocabulary, ", ");
  return std::nullopt;
}

whisper_runtime::RunOptions pass_options(const TranscribeOptions& options, int pass, std::optional<std::string> prompt) {
  whisper_runtime::RunOptions run;
  run.language = options.language;
  run.translate = options.translate;
  run.initial_prompt = std::move(prompt);
  // Pass 0 passes on a caller's temperature only when it is above zero; otherwise the default of
  // RunOptions stands.
  if (pass == 0) {
    if (options.temperature > 0.0f) run.temperature = options.temperature;
  } else {
    run.temperature = kRetryTemperature;
  }
  // Only the last retry decodes without the text before it as context, since that context can keep
  // a loop going.
  if (pass == 2) run.condition_on_previous = false;
  return run;
}

std::expected<RawRun, SttError> run_pass(LoadedSession<whisper_runtime::Model, whisper_runtime::Session>& loaded,
                                         std::span<const float> samples, const TranscribeOptions& options, int pass,
                                         std::optional<int> threads) {
  const auto& model = loaded.model;
  // Uses the loaded model's own tokenizer, so the budget is measured in the tokens of the model
  // that will read the prompt.
  const TokenCounter count = [&model](std::string_view text) -> std::optional<std::size_t> {
    auto tokens = model->tokenize(text);
    if (!tokens) return std::nullopt;
    return tokens->size();
  };
  auto run = pass_options(options, pass, initial_prompt(options, pass, count));
  run.threads = threads;
  auto decoded = loaded.session->run(samples, run);
  // A failed run is wrapped as a RunFailure and not returned directly, so success and failure both
  // pass through shape_run_result.
  RunOutcome outcome = decoded ? RunOutcome(std::move(*decoded)) : std::unexpected(RunFailure{decoded.error().text, {}});
  return shape_run_result(std::move(outcome), "whisper");
}

std::expected<PassesResult, SttError> decode_with_retries(
    std::size_t sample_count, const std::function<std::expected<RawRun, SttError>(int pass)>& run) {
  PassesResult out;
  // Only a failure of pass 0 fails the transcription; a failed retry below merely ends the loop,
  // because a usable decode already exists.
  auto first = VX_TRY(run(0));
  out.decodes.push_back(std::move(first));
  if (!needs_retry(out.decodes[0])) {
    out.text = out.decodes[0].text;
    return out;
  }
  // Samples are at 16000 per second: 480000 of them are logged as 30.0 s.
  core::log::warn(kTarget, "whisper repeated itself on {:.1f} s of audio; decoding it again",
                  static_cast<double>(sample_count) / 16000.0);
  for (int pass = 1; pass <= 2; ++pass) {
    // Pass 2 runs only if pass 1 still loops. decodes[1] exists at this point, because a failed
    // pass 1 has already left the loop.
    if (pass == 2 && !looks_looped(out.decodes[1].text)) break;
    auto again = run(pass);
    if (!again) {
      core::log::warn(kTarget, "a whisper retry failed; keeping what came before: {}", again.error().message());
      break;
    }
    out.decodes.push_back(std::move(*again));
  }
  ChosenDecode chosen = choose_decode(out.decodes);
  core::log::info(kTarget, "kept decode {} of {}{}", chosen.index + 1, out.decodes.size(),
                  chosen.cut ? ", its loop cut" : "");
  out.chosen = chosen.index;
  out.text = std::move(chosen.text);
  return out;
}

bool version_matches(std::string_view library, std::string_view built) {
  // Without a "-" or "+" find_first_of gives npos and substr keeps the whole string. An empty
  // built version matches nothing, not even an empty library version.
  const auto base = [](std::string_view v) { return v.substr(0, v.find_first_of("-+")); };
  return !built.empty() && base(library) == base(built);
}

}  // namespace whisper

}  // namespace vorbellix::stt::local
