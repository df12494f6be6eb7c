// The gate: snippets expanded, the command-mode and assistant branches taken, and the clean-up's
// transforms chosen, with whether the language model may run.
#include <algorithm>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/time_zone.hpp"
#include "llm/cli/status.hpp"
#include "llm/ollama.hpp"
#include "llm/providers.hpp"
#include "llm/text.hpp"
#include "pipeline/dictation/finishing.hpp"
#include "pipeline/internal/polish/gate.hpp"
#include "pipeline/shared_state.hpp"
#include "pipeline/snippets.hpp"
#include "pipeline/transforms/catalog.hpp"
#include "settings/prompt_terms.hpp"

namespace vorbellix::pipeline {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib";

// Local wall time as a plain time point: the instant moved by the zone's offset.
std::chrono::sys_seconds local_now(const core::TimeZone& zone, const core::Clock& clock) {
  const auto now = std::chrono::floor<std::chrono::seconds>(clock.now());
  const std::chrono::sys_seconds utc(now.time_since_epoch());
  return utc + zone.offset_at(utc);
}

std::string expand_dictation_snippets(DictationRun& run, const std::string& text) {
  const settings::Settings& settings = run.job.settings;
  if (!settings.snippets.enabled || settings.snippets.items.empty()) return text;
  const std::optional<std::string>& language = run.shaped->language;
  const std::string date_language =
      language ? *language : settings.general.interface_language.value_or(std::string("en"));
  const auto local = local_now(*run.state.zone, *run.state.clock);
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::hh_mm_ss clock_time(local - day);
  snippets::SnippetVariables vars;
  vars.date = snippets::format_long_date(std::chrono::year_month_day(day), date_language);
  vars.time = fmt::format("{:02}:{:02}", clock_time.hours().count(), clock_time.minutes().count());
  vars.app = run.front.app_name ? *run.front.app_name : run.front.bundle_id.value_or(std::string());
  vars.clipboard = run.effects->clipboard_text();
  return expand_snippets(text, settings.snippets.items, vars);
}

// Command mode (a target is pending) and assistant requests (the press was the assistant's) end
// the dictation themselves: true when one of them took it. A dictation cancelled by now leaves the
// slot alone, since a newer command-mode press may have filled it.
bool run_other_branch(DictationRun& run) {
  if (!run.current()) return false;
  std::optional<CommandTarget> target;
  if (auto g = run.state.dictation.command_target.lock()) target = std::exchange(**g, std::nullopt);
  if (target) {
    run.effects->run_command_mode(run.text, std::move(*target));
    return true;
  }
  if (run.job.assistant) {
    run.effects->run_assistant(run.text, run.shaped->language);
    return true;
  }
  return false;
}

// The transforms of the dictation, looked up in the user's list and then the shipped ones.
std::vector<settings::Transform> dictation_transforms(const std::vector<std::string>& ids,
                                                      const settings::Settings& settings, bool cleanup_on,
                                                      const std::optional<settings::Transform>& translate) {
  std::vector<settings::Transform> out;
  const auto builtin = transforms::builtin_transforms();
  for (const auto& id : ids) {
    const settings::Transform* found = nullptr;
    for (const auto& t : settings.transforms.items)
      if (t.id == id) {
        found = &t;
        break;
      }
    if (!found)
      for (const auto& t : builtin)
        if (t.id == id) {
          found = &t;
          break;
        }
    if (!found) continue;
    if (cleanup_on || !translate || found->kind == settings::TransformKind::Rules) out.push_back(*found);
  }
  if (translate) out.push_back(*translate);
  return out;
}

// The leading transforms that need spoken code, dropped while the text holds none.
void drop_code_transforms(std::vector<settings::Transform>& list, const std::string& text) {
  std::size_t drop = 0;
  while (drop < list.size() && list[drop].needs_spoken_code && !llm::has_spoken_code(text)) {
    core::log::info(kTarget, "transform {} skipped: no spoken code in this dictation", list[drop].id);
    ++drop;
  }
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
}

// The transforms of the dictation as the gate lets them through.
void choose_transforms(DictationRun& run, bool cleanup_on) {
  const settings::Settings& settings = run.job.settings;
  const shape::ShapedTranscript& shaped = *run.shaped;
  run.transform_ids = transforms::transforms_for_dictation(settings.transforms, run.mode ? &*run.mode : nullptr);
  auto list = dictation_transforms(run.transform_ids, settings, cleanup_on, run.job.translate_transform);
  run.cleanup_settings = settings;
  if (run.job.translate_transform) run.cleanup_settings.polish.enabled = true;

  std::vector<std::string> run_languages;
  if (shaped.routing)
    for (const auto& r : shaped.routing->runs) run_languages.push_back(r.language);
  run.languages = polish::gate_languages(shaped.language, run_languages);
  run.transforms = polish::gate_transforms(std::move(list), {run.cleanup_settings.polish.rules_first,
                                                             run.cleanup_settings.general.smart_formatting, run.text,
                                                             shaped.session_flag, run.languages});
  drop_code_transforms(run.transforms, run.text);
}

std::optional<std::string> block_reason(const account::RuntimeSource& keys, const settings::Settings& cleanup,
                                        const llm::cli::StatusCache& tools) {
  if (auto unavailable = llm::resolve_provider(keys, cleanup.polish.provider, cleanup.polish.model, tools))
    return unavailable->message;
  if (!llm::ollama::is_reachable(cleanup.polish.provider)) return cleanup.polish.provider + " is not running";
  return std::nullopt;
}

void remember_block_reason(SharedState& state, const std::optional<std::string>& reason) {
  auto g = state.dictation.polish_block.lock();
  if (!g) return;
  std::optional<std::string>& stored = **g;
  if (!reason && stored) {
    core::log::info(kTarget, "polish is available again");
  } else if (reason && (!stored || *stored != *reason)) {
    core::log::info(kTarget, "polish skipped until this changes: {} (Settings \u2192 AI cleanup)", *reason);
  }
  stored = reason;
}

// Whether the language model may clean this dictation: wanted by an ai transform and not blocked
// (a blocked model offers the free local one).
bool model_allowed(DictationRun& run, bool cleanup_on) {
  const bool wanted = std::any_of(run.transforms.begin(), run.transforms.end(),
                                  [](const settings::Transform& t) { return t.kind == settings::TransformKind::Ai; }) &&
                      (cleanup_on || run.job.translate_transform.has_value());
  std::optional<std::string> blocked;
  if (wanted) blocked = block_reason(run.state.speech.keys, run.cleanup_settings, *run.state.dictation.agent_tools);
  remember_block_reason(run.state, blocked);
  if (blocked) run.effects->offer_free_model();
  return wanted && !blocked;
}

}  // namespace

void gate(DictationRun& run) {
  run.text = expand_dictation_snippets(run, run.shaped->text);
  if (run_other_branch(run)) return;
  const settings::Settings& settings = run.job.settings;
  run.terms = settings::dictionary_prompt_terms(settings.dictionary);
  const bool cleanup_on = run.mode && run.mode->polish ? *run.mode->polish : settings.polish.enabled;
  choose_transforms(run, cleanup_on);
  run.use_model = model_allowed(run, cleanup_on);
  run.job.timings.stage("gate", run.state.clock->steady());
  cleanup(run);
}

}  // namespace vorbellix::pipeline
