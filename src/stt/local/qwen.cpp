/*
 * Runs a local speech model over a clip and returns one transcript. Calls go from transcribe() to
 * ensure_session(), which fills the engine's session slot on demand; the clip is then cut at quiet
 * spots, each piece is decoded in order on the same session, and the texts are joined. The slot's
 * lock is taken once for loading and again for decoding, so the slot's content has to be tested
 * anew the second time. Piece bounds are sample offsets into the caller's clip, not copies of the
 * audio.
 */
#include "stt/internal/local/qwen.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"
#include "text/white_space.hpp"
#include "core/try.hpp"

namespace vorbellix::stt::local {

namespace {

constexpr std::size_t kPieceMax = 448'000;     // 28 s
constexpr std::size_t kSearchFrom = 384'000;   // 24 s into the piece
constexpr std::size_t kWindow = 1'600;         // 100 ms
constexpr std::size_t kStep = 800;             // 50 ms

// Sum of squares over one window, not divided by its length, so values compare only between
// windows of equal size. The caller must ensure that from + kWindow does not pass the end of the
// span.
double energy(std::span<const float> samples, std::size_t from) {
  double sum = 0.0;
  for (std::size_t i = from; i < from + kWindow; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return sum;
}

}  // namespace

namespace qwen {

// Returns adjoining [from, to) ranges that cover the whole clip, none longer than kPieceMax. A
// clip of 500,000 silent samples is cut at 384,000 + 800 = 384,800, leaving a second piece of
// 115,200. An empty clip still gives one piece, (0, 0). Each cut lies at least 384,800 samples
// past the start, so the loop always advances.
std::vector<Piece> split_pieces(std::span<const float> samples) {
  std::vector<Piece> pieces;
  const std::size_t n = samples.size();
  std::size_t start = 0;
  while (n - start > kPieceMax) {
    std::size_t best = start + kSearchFrom;
    double quietest = energy(samples, best);
    for (std::size_t w = best + kStep; w + kWindow <= start + kPieceMax; w += kStep) {
      const double e = energy(samples, w);
      // The strict comparison keeps the earliest of equally quiet windows.
      if (e < quietest) {
        quietest = e;
        best = w;
      }
    }
    // Cutting in the middle of the window leaves 50 ms of the quiet stretch on each side.
    const std::size_t cut = best + kWindow / 2;
    pieces.emplace_back(start, cut);
    start = cut;
  }
  pieces.emplace_back(start, n);
  return pieces;
}

// Chinese, Japanese and Cantonese pieces are joined without a space. An unset language matches
// none of the codes and so gets spaces. Blank pieces are skipped before the separator is added, so
// they leave no double space.
std::string join_pieces(std::span<const std::string> texts, const std::optional<std::string>& language) {
  const bool tight = language == "zh" || language == "ja" || language == "yue";
  std::string out;
  for (const std::string& text : texts) {
    const std::string_view trimmed = text::trim(text);
    if (trimmed.empty()) continue;
    if (!out.empty() && !tight) out += ' ';
    out += trimmed;
  }
  return out;
}

std::shared_ptr<QwenEngine> new_engine(std::filesystem::path model_path, std::shared_ptr<const core::Clock> clock,
                                       std::shared_ptr<models::integrity::Record> checked) {
  return std::make_shared<QwenEngine>(std::move(model_path), nullptr, std::move(clock), std::move(checked));
}

// The lock is held through the load, so callers arriving together load the model once: the later
// ones find the slot filled and return. A failed load leaves the slot empty, and the next call
// tries again.
std::expected<void, SttError> ensure_session(QwenEngine& engine) {
  auto g = engine.session.lock();
  if (!g) return std::unexpected(SttError::provider("qwen session lock poisoned"));
  if (**g) return {};
  auto loaded = VX_TRY(load_gguf_session(engine.model_path(), engine.label(), engine.backend(), *engine.clock(),
                                         *engine.checked()));
  **g = std::move(loaded);
  return {};
}

}  // namespace qwen

QwenEngine::QwenEngine(std::filesystem::path model_path, std::shared_ptr<gguf_runtime::Backend> backend,
                       std::shared_ptr<const core::Clock> clock, std::shared_ptr<models::integrity::Record> checked)
    : SlotEngine(Family::Qwen, std::move(model_path), "qwen3-asr", "qwen session", std::move(clock), std::move(checked)),
      backend_(std::move(backend)) {
  // new_engine() passes a null backend, so its engines get theirs here.
  if (!backend_) backend_ = gguf_runtime::unsupported(std::string(qwen::kUnsupported));
}

std::string QwenEngine::id() const { return std::string(provider_id(Family::Qwen)); }
std::string QwenEngine::name() const { return fmt::format("Qwen3-ASR ({})", label()); }

EngineCapabilities QwenEngine::capabilities() const {
  EngineCapabilities caps;
  caps.max_audio_seconds = kLocalMaxAudioSeconds;
  caps.runs_locally = true;
  caps.accepts_language = true;
  caps.accepts_vocabulary = true;
  return caps;
}

// The copy shares the backend, clock and integrity record, but starts with an empty session slot
// of its own.
std::shared_ptr<LocalEngine> QwenEngine::fresh_copy() const {
  return std::make_shared<QwenEngine>(model_path(), backend_, clock(), checked());
}

std::expected<void, SttError> QwenEngine::load() { return qwen::ensure_session(*this); }

std::expected<Transcript, SttError> QwenEngine::transcribe(AudioClip clip, const TranscribeOptions& options) {
  // Rate, length and translation are checked before the session, so a refused request does not
  // cause a model load.
  VX_TRY(check_local_rate(clip));
  VX_TRY(check_local_length(clip));
  if (options.translate) return std::unexpected(cannot_translate("Qwen3-ASR"));
  VX_TRY(qwen::ensure_session(*this));
  // Taken after the session is ready, so elapsed_ms leaves out the model load but includes any
  // wait for the slot's lock.
  const auto start = clock()->steady();

  gguf_runtime::RunParams params;
  for (const std::string& term : options.vocabulary) {
    const std::string_view trimmed = text::trim(term);
    if (!trimmed.empty()) params.vocabulary.emplace_back(trimmed);
  }
  params.language = options.language;
  params.timestamp_mode = 0;
  const auto pieces = qwen::split_pieces(clip.samples);

  std::vector<std::string> texts;
  std::optional<std::string> detected;
  {
    // Held across all pieces, so unload() waits until the whole clip is done.
    auto g = session.lock();
    if (!g) return std::unexpected(SttError::provider("qwen session lock poisoned"));
    // ensure_session() has let go of the lock by now, and an unload() may have emptied the slot in
    // between.
    if (!**g) return std::unexpected(SttError::model_missing(label()));
    for (const auto& [from, to] : pieces) {
      const std::span<const float> part(clip.samples.data() + from, to - from);
      auto run = (**g)->session->run(part, params);
      // One failing piece fails the whole call; text from earlier pieces is dropped.
      if (!run) return std::unexpected(SttError::provider(fmt::format("qwen3-asr failed: {}", run.error().error)));
      // The first piece that reports a language decides it for the whole transcript.
      if (!detected && run->language) detected = run->language;
      texts.push_back(std::move(run->text));
    }
  }
  const std::optional<std::string> language = detected ? detected : options.language;
  Transcript t;
  t.text = qwen::join_pieces(texts, language);
  t.provider = std::string(provider_id(Family::Qwen));
  t.model = label();
  t.language = language;
  t.elapsed_ms = elapsed_ms_since(start, clock()->steady());
  return t;
}

}  // namespace vorbellix::stt::local
