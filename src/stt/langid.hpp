#pragma once
// Spoken-language identification: the shared classifier handle, its loading, and one identification
// run that scores every language the model knows.
//
// The classifier is a Whisper model run through whisper.cpp's language detection (the decoder's
// language-token probabilities over the opening 30 s). Its scores are the natural logarithms of those
// probabilities, so a softmax over them gives the probabilities back.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/guarded.hpp"
#include "models/integrity.hpp"
#include "stt/engine.hpp"
#include "stt/local/whisper_runtime.hpp"

namespace vorbellix::stt {

struct ModelPlan;

using LabelList = std::shared_ptr<const std::vector<std::string>>;

struct LoadedLangId {
  std::shared_ptr<local::whisper_runtime::Model> model;
  std::unique_ptr<local::whisper_runtime::Session> context;
  LabelList labels;  // in the model's label order; "iw" reads "he", "jw" reads "jv"
  LabelList names;
  std::size_t min_samples = 1;
};

// The classifier: its file, the name its messages use, the record its load checks the file against,
// and the loaded state (empty until first use). Shared by every plan through the speech engines'
// classifier slot.
struct LangIdHandle {
  explicit LangIdHandle(std::filesystem::path model_path,
                        std::shared_ptr<models::integrity::Record> checked = std::make_shared<models::integrity::Record>());

  std::filesystem::path path;
  std::string name;  // the file's stem, or "lang-id-voxlingua107-ecapa"
  const std::shared_ptr<models::integrity::Record> checked;
  core::Guarded<std::optional<LoadedLangId>> loaded{"langid"};

  // Frees the loaded model, waiting for a running identification; the handle can load again.
  void unload();
};

struct LangIdResult {
  std::vector<float> scores;  // one per label; -inf for a label the model did not score
  LabelList labels;
  LabelList names;
  std::uint32_t analysed_ms = 0;  // min(samples, 30 s) in milliseconds
  float elapsed_ms = 0.0f;
};

// The least audio the classifier takes, in milliseconds.
inline constexpr std::uint32_t kLangIdMinMs = 500;

// The label as the decision reads it: "iw" is "he", "jw" is "jv", anything else unchanged.
std::string langid_label(std::string label);
// The least sample count for a minimum duration and a rate (a rate above i32's range counts as
// 16,000; a negative minimum as 0). Never below one sample.
std::size_t langid_min_samples(std::int64_t min_ms, std::uint64_t rate);

// The handle for `path`: the slot's when it has this path, else a new one checked against `checked` put
// in the slot; a handle of its own (the slot untouched) when the slot's lock is poisoned.
std::shared_ptr<LangIdHandle> shared_langid_handle(core::Guarded<std::shared_ptr<LangIdHandle>>& slot,
                                                   const std::filesystem::path& path,
                                                   const std::shared_ptr<models::integrity::Record>& checked);

// Scores of one identification on `handle`, or none: too little audio gives none quietly; every failure
// is logged as a warning ("language identification failed: {}") and gives none.
std::optional<LangIdResult> identify_with(LangIdHandle& handle, std::span<const float> samples);

// Identification under the plan's classifier; none at once when the plan has none.
std::optional<LangIdResult> identify_language(const ModelPlan& plan, std::span<const float> samples);

namespace local {

// Loads the classifier when it is not loaded.
[[nodiscard]] std::expected<void, SttError> load_langid_model(LangIdHandle& handle);

}  // namespace local

}  // namespace vorbellix::stt
