// The clean-up: the gate's transforms run over the text, the language model's among them when the
// gate let it.
#include "core/clock.hpp"
#include "pipeline/dictation/finishing.hpp"
#include "pipeline/shared_state.hpp"

namespace vorbellix::pipeline {

// Takes the text, transforms and settings the gate left in `run`, and ends by calling record, so
// the later stages run inside this call.
void cleanup(DictationRun& run) {
  auto now = [&run] { return run.state.clock->steady(); };
  std::optional<std::chrono::steady_clock::time_point> polish_start;
  // The pipeline leaves this stage by one of two paths: Polish and later Polished with the model,
  // or SkipPolish alone. `polish_start` is set only on the first, so it also decides whether
  // Polished follows.
  if (run.use_model) {
    run.apply(PipelineEvent::Polish);
    run.send_state(PipelineState::Polishing);
    polish_start = now();
  } else {
    run.apply(PipelineEvent::SkipPolish);
  }
  run.cleanup = polish::run_cleanup_step(run.text, run.transforms, run.terms, run.languages, run.cleaned_ahead,
                                         run.cleanup_settings, run.use_model, *run.state.clock,
                                         run.state.dictation.rule_patterns, services(run.state)->models);
  if (polish_start) {
    record_stage_ms(run.shaped->substeps, StageKey::Polish, core::whole_ms<std::uint32_t>(now() - *polish_start));
    run.apply(PipelineEvent::Polished);
  }
  run.job.timings.stage("cleanup", now());
  if (run.use_model) run.job.timings.substep("model", run.cleanup.model_ms);
  record(run);
}

}  // namespace vorbellix::pipeline
