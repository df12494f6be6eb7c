#include "pipeline/polish/cleanup_step.hpp"

#include <algorithm>
#include <array>

#include "core/log.hpp"
#include "llm/text.hpp"
#include "llm/vorbellix_api.hpp"
#include "pipeline/transforms/rules.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "text/words.hpp"

namespace vorbellix::pipeline::polish {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::pipeline::polish";
constexpr std::array<std::string_view, 3> kCleaningSuccessors{"casual", "translate_to", "professional_email"};

// What one model transform contributed; `cost` is none when an estimate was missing.
struct ModelRun {
  std::string text;
  std::uint32_t model_ms = 0;
  bool timed_out = false;
  bool used = false;
  std::optional<double> cost;
};

std::optional<ModelRun> reuse_stretches(std::string_view working, const settings::Transform& transform,
                                        const CleanedStretches& ahead, std::span<const std::string> terms,
                                        std::span<const std::string> languages, const settings::Settings& settings,
                                        const core::Clock& clock, const ModelAccess& access) {
  const std::string key = stretch_key(ahead.stretches);
  if (!starts_with_key(working, key)) return std::nullopt;
  const std::string_view rest = text::trim(working.substr(key.size()));
  std::optional<PolishOutcome> rest_outcome;
  if (!rest.empty()) rest_outcome = polish_with_model(rest, transform, terms, languages, settings, clock, access);
  core::log::info(kTarget, "cleanup: {} stretch(es) cleaned while speaking, {} chars left after the key",
                  ahead.stretches.size(), rest.size());

  std::vector<const PolishOutcome*> outcomes;
  for (const CleanedStretch& s : ahead.stretches) outcomes.push_back(&s.outcome);
  if (rest_outcome) outcomes.push_back(&*rest_outcome);
  std::vector<std::string> pieces;
  ModelRun run;
  run.cost = 0.0;
  bool all_kept = true;
  for (const PolishOutcome* o : outcomes) {
    pieces.push_back(o->text);
    run.timed_out = run.timed_out || o->timed_out;
    all_kept = all_kept && o->kept_input;
    if (run.cost && o->cost_usd)
      *run.cost += *o->cost_usd;
    else
      run.cost.reset();
  }
  run.text = text::join_pieces_capitalised(pieces);
  run.model_ms = rest_outcome ? rest_outcome->model_ms : 0;
  run.used = !all_kept;
  return run;
}

ModelRun run_model(std::string_view working, const settings::Transform& transform, std::span<const std::string> terms,
                   std::span<const std::string> languages, const settings::Settings& settings, const core::Clock& clock,
                   const ModelAccess& access) {
  PolishOutcome o = polish_with_model(working, transform, terms, languages, settings, clock, access);
  return ModelRun{std::move(o.text), o.model_ms, o.timed_out, !o.kept_input, o.cost_usd};
}

}  // namespace

bool left_to_later_step(std::span<const settings::Transform> transforms, std::size_t index) {
  const settings::Transform& t = transforms[index];
  if (t.id != "clean" || !t.builtin) return false;
  return std::any_of(transforms.begin() + static_cast<std::ptrdiff_t>(index) + 1, transforms.end(),
                     [](const settings::Transform& later) {
                       return later.builtin && std::find(kCleaningSuccessors.begin(), kCleaningSuccessors.end(),
                                                         later.id) != kCleaningSuccessors.end();
                     });
}

std::string stretch_key(std::span<const CleanedStretch> stretches) {
  std::string key;
  for (const CleanedStretch& s : stretches) key = text::join_text_pieces(key, s.raw);
  return key;
}

bool starts_with_key(std::string_view text, std::string_view key) {
  if (!text.starts_with(key)) return false;
  if (text.size() == key.size()) return true;
  const char32_t next = text::decode_at(text, key.size()).cp;
  if (text::is_white_space(next) || text::is_no_space_script(next)) return true;
  return !key.empty() && text::is_no_space_script(text::last_char(key).cp);
}

CleanupStepResult run_cleanup_step(std::string_view text, std::span<const settings::Transform> transforms,
                                   std::span<const std::string> terms, std::span<const std::string> languages,
                                   const std::optional<CleanedStretches>& cleaned_ahead,
                                   const settings::Settings& settings, bool model_allowed, const core::Clock& clock,
                                   transforms::rules::RulePatterns& patterns, const ModelAccess& access) {
  CleanupStepResult result;
  result.text = std::string(text);
  double cost_total = 0.0;
  bool cost_missing = false;

  for (std::size_t i = 0; i < transforms.size(); ++i) {
    const settings::Transform& t = transforms[i];
    if (left_to_later_step(transforms, i)) {
      core::log::info(kTarget, "transform {} left to a later step that cleans too", t.id);
      continue;
    }
    if (t.needs_spoken_code && !llm::has_spoken_code(result.text)) {
      core::log::info(kTarget, "transform {} skipped: no spoken code in this dictation", t.id);
      continue;
    }
    if (t.kind == settings::TransformKind::Rules) {
      result.text = transforms::rules::apply_steps(t.steps, result.text, patterns);
      result.applied.push_back(t.name);
      core::log::info(kTarget, "transform {} ran as rules; the model was not needed", t.id);
      continue;
    }
    if (!model_allowed) continue;

    std::optional<ModelRun> run;
    if (cleaned_ahead && cleaned_ahead->transform_id == t.id && !cleaned_ahead->stretches.empty())
      run = reuse_stretches(result.text, t, *cleaned_ahead, terms, languages, settings, clock, access);
    if (!run) run = run_model(result.text, t, terms, languages, settings, clock, access);

    result.model_ms += run->model_ms;
    result.timed_out = result.timed_out || run->timed_out;
    result.text = std::move(run->text);
    if (!run->used) continue;
    result.model_used = true;
    result.applied.push_back(t.name);
    if (run->cost)
      cost_total += *run->cost;
    else
      cost_missing = true;
  }
  if (result.model_used && !cost_missing) result.cost_usd = cost_total;
  return result;
}

}  // namespace vorbellix::pipeline::polish
