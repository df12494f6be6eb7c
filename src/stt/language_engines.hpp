#pragma once
// Engine choice by language under a model plan: the built-in preference order per language, the user's
// pin, the rule that lets Qwen3-ASR give way on a small machine next to a large local text model, and
// the lookup from a choice to a model and an engine. The routing plan, the automatic route and the
// "local.auto" provider all ask these functions, so they always agree.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stt/engine.hpp"
#include "stt/engine_choice.hpp"
#include "stt/langid.hpp"
#include "stt/local/engine_cache.hpp"
#include "stt/local/whisper.hpp"
#include "stt/model_plan.hpp"

namespace vorbellix::stt {

struct LanguageRoute {
  bool english_fast = false;
  std::uint8_t memory_class = 1;
  std::optional<EngineChoice> pinned;
  bool operator==(const LanguageRoute&) const = default;
};

struct EngineForLanguage {
  std::optional<EngineChoice> chosen;
  // The first preference; meaningful only with `chosen`.
  EngineChoice best = EngineChoice::Whisper;
  bool operator==(const EngineForLanguage&) const = default;
};

// The pin is the first override for the tag's base subtag.
LanguageRoute route_for_language(const ModelPlan& plan, std::string_view tag);
// The choices worth trying for the language, best first, each at most once and all recognising it.
std::vector<EngineChoice> engine_preferences(std::string_view tag, const LanguageRoute& route);
// The choices worth trying without the memory rule's removals, with or without the pin.
std::vector<EngineChoice> candidate_engines(const ModelPlan& plan, std::string_view tag, bool with_pin);

// Whether Qwen3-ASR gives way for a language with this pin: a small machine (class 0) next to a local
// text model of more than 4000 MB, unless a Qwen choice is pinned.
bool qwen_gives_way(const ModelPlan& plan, std::optional<EngineChoice> pinned);

// The choice to use among the installed engines, leaving out `leave_out`.
EngineForLanguage engine_for_language(const ModelPlan& plan, std::string_view tag,
                                      std::span<const EngineChoice> leave_out = {});
// The model to load for a choice: the pin's model when the pin is this choice and has one, else the
// installed engine of this choice.
const CatalogModel* engine_by_choice(const ModelPlan& plan, EngineChoice choice, std::string_view tag);
// The local engine for the language, logging "{} goes to {} (best: {})"; null when nothing fits.
std::shared_ptr<local::LocalEngine> engine_for_language_logged(const ModelPlan& plan, std::string_view tag);
// A ready engine (the local dispatcher) for a choice; null when the choice has no model.
std::unique_ptr<SttEngine> engine_for_choice(const ModelPlan& plan, EngineChoice choice, std::string_view tag);
// The segments of the local Whisper engine's last decode when it decoded `text`.
std::optional<std::vector<local::whisper::SegmentRecord>> whisper_segments(const ModelPlan& plan, EngineChoice choice,
                                                                           std::string_view tag, std::string_view text);

// How many engine choices were computed in this process (a plan computes one per language).
std::uint64_t engine_choices_computed();

// The once-per-process flag of the "gives way" line.
std::atomic<bool>& qwen_gave_way_logged();

// How the dictation pipeline and the meeting transcription use a plan without knowing it.
class SpeechRouter {
 public:
  virtual ~SpeechRouter() = default;
  virtual std::optional<LangIdResult> identify_language(std::span<const float> samples) = 0;
  virtual EngineForLanguage engine_for_language(std::string_view tag, std::span<const EngineChoice> leave_out) = 0;
  virtual std::unique_ptr<SttEngine> engine_for_choice(EngineChoice choice, std::string_view tag) = 0;
  virtual std::optional<std::vector<local::whisper::SegmentRecord>> whisper_segments(EngineChoice choice,
                                                                                     std::string_view tag,
                                                                                     std::string_view text) = 0;
};

// The router over one plan, which it owns.
class PlanRouter final : public SpeechRouter {
 public:
  explicit PlanRouter(ModelPlan plan) : plan_(std::move(plan)) {}

  std::optional<LangIdResult> identify_language(std::span<const float> samples) override;
  EngineForLanguage engine_for_language(std::string_view tag, std::span<const EngineChoice> leave_out) override;
  std::unique_ptr<SttEngine> engine_for_choice(EngineChoice choice, std::string_view tag) override;
  std::optional<std::vector<local::whisper::SegmentRecord>> whisper_segments(EngineChoice choice, std::string_view tag,
                                                                             std::string_view text) override;

  const ModelPlan& plan() const { return plan_; }

 private:
  ModelPlan plan_;
};

}  // namespace vorbellix::stt
