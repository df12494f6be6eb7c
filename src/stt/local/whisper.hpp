#pragma once
// The Whisper engine: whole clips of up to 600 s decoded in one run through whisper.cpp, primed with
// the style sentence of the expected language and the user's vocabulary, and decoded again (at most
// twice, with other settings) when the first text looks like a repetition loop.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "models/integrity.hpp"
#include "stt/engine.hpp"
#include "stt/local/engine_cache.hpp"
#include "stt/local/run_result.hpp"
#include "stt/local/session_slot.hpp"
#include "stt/local/whisper_runtime.hpp"

namespace vorbellix::stt::local {

namespace whisper {

// A segment of the kept decode: trimmed text, times from the start of the clip (negative ones 0).
struct SegmentRecord {
  std::string text;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  bool operator==(const SegmentRecord&) const = default;
};

struct LastResult {
  std::string text;
  std::vector<SegmentRecord> segments;
};

}  // namespace whisper

class WhisperEngine final : public SlotEngine<whisper_runtime::Model, whisper_runtime::Session> {
 public:
  explicit WhisperEngine(std::filesystem::path model_path,
                         std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>(),
                         std::shared_ptr<models::integrity::Record> checked = std::make_shared<models::integrity::Record>());

  std::string id() const override;
  std::string name() const override;
  EngineCapabilities capabilities() const override;
  [[nodiscard]] std::expected<Transcript, SttError> transcribe(AudioClip clip, const TranscribeOptions& options) override;

  std::shared_ptr<LocalEngine> fresh_copy() const override;
  [[nodiscard]] std::expected<void, SttError> load() override;

  // Decoding threads; unset leaves whisper.cpp's own choice. Only the benchmark sets it, to match the
  // thread count it gives whisper.cpp's command-line tool.
  void set_threads(std::optional<int> threads) { threads_ = threads; }

  core::Guarded<std::optional<whisper::LastResult>> last_result{"whisper result"};

 private:
  std::optional<int> threads_;
};

// The version check and the load of a whisper.cpp model file, without the message around it.
[[nodiscard]] core::Result<std::shared_ptr<whisper_runtime::Model>> load_model_file(const std::filesystem::path& path);

namespace whisper {

std::shared_ptr<WhisperEngine> new_engine(std::filesystem::path model_path,
                                          std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>(),
                                          std::shared_ptr<models::integrity::Record> checked =
                                              std::make_shared<models::integrity::Record>());

// Loads the model and opens the session when the slot is empty.
[[nodiscard]] std::expected<void, SttError> ensure_session(WhisperEngine& engine);

// Stores the trimmed text with the decode's segments as the engine's last result; answers the text.
std::string remember_result(WhisperEngine& engine, std::string_view final_text, const RawRun& decode);

// The initial prompt of a pass: the style sentence with the vocabulary that fits the 200-token
// budget, or the vocabulary alone, or nothing. `count_tokens` answers none when it cannot tokenise.
using TokenCounter = std::function<std::optional<std::size_t>(std::string_view)>;
std::optional<std::string> initial_prompt(const TranscribeOptions& options, int pass, const TokenCounter& count_tokens);

// The whisper.cpp settings of pass 0, 1 or 2.
whisper_runtime::RunOptions pass_options(const TranscribeOptions& options, int pass, std::optional<std::string> prompt);

// One run over all samples on the loaded session, through shape_run_result under "whisper".
[[nodiscard]] std::expected<RawRun, SttError> run_pass(LoadedSession<whisper_runtime::Model, whisper_runtime::Session>& loaded,
                                                       std::span<const float> samples, const TranscribeOptions& options, int pass,
                                                       std::optional<int> threads = std::nullopt);

// The passes of one transcription: pass 0, then the retries the repetition guard calls for, then the
// choice among the decodes. `run` decodes pass 0, 1 or 2. Answers the chosen decode's index among
// `decodes`, and the final text.
struct PassesResult {
  std::vector<RawRun> decodes;
  std::size_t chosen = 0;
  std::string text;
};
[[nodiscard]] std::expected<PassesResult, SttError> decode_with_retries(
    std::size_t sample_count, const std::function<std::expected<RawRun, SttError>(int pass)>& run);

// Whether the library reports the version this program was built against (its base version, the
// part before any "-" or "+", must match).
bool version_matches(std::string_view library, std::string_view built);

// The text with runs of words repeated many times in a row reduced to one copy (the loop guard's
// cut, for texts decoded elsewhere too).
std::string cut_repetition_loops(std::string_view text);

}  // namespace whisper

}  // namespace vorbellix::stt::local
