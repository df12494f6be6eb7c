/*
 * Answers the page's requests about transforms and history texts. Each command works on its own
 * settings snapshot or history read, and failures go back as sentences in the return value, not as
 * error events to the shell. Readiness only asks the model hooks whether a run could work;
 * apply_transform does the run, through the same run_transform_by_id that the selection action
 * uses.
 */
#include "core/try.hpp"
#include "selection/transform_commands.hpp"

#include <fmt/format.h>

#include "core/json.hpp"
#include "history/entries.hpp"
#include "history/hold.hpp"
#include "pipeline/route.hpp"
#include "pipeline/transforms/catalog.hpp"
#include "pipeline/transforms/rules.hpp"
#include "selection/internal/transform.hpp"
#include "settings/prompt_terms.hpp"
#include "text/white_space.hpp"

namespace vorbellix::selection {

namespace {

struct ChosenModel {
  std::string provider;
  std::string model;
};

// The transform's own model when its provider can answer now, else the clean-up choice; an empty
// provider in the transform's choice stands for the clean-up provider.
ChosenModel readiness_model(const Services& svc, const settings::Transform& t, const settings::Polish& polish) {
  ChosenModel clean_up{polish.provider, polish.model};
  if (!t.model) return clean_up;
  // For example, a choice of {"", "m2"} with the clean-up provider "ollama" becomes {"ollama",
  // "m2"}.
  ChosenModel own{t.model->provider.empty() ? polish.provider : t.model->provider, t.model->model};
  // Without a ready hook the transform's own choice stands. The fallback swaps provider and model
  // together, since a model name belongs to its provider.
  if (svc.models.ready && !svc.models.ready(own.provider)) return clean_up;
  return own;
}

}  // namespace

core::json::OrderedJson menu_transforms(const settings::Settings& settings) {
  core::json::OrderedJson out = core::json::OrderedJson::array();
  const auto& items = settings.transforms.items;
  // Both bounds matter: seven stored transforms give rows 0 to 4, three give all three.
  for (std::size_t i = 0; i < items.size() && i < kMenuTransforms; ++i) {
    core::json::OrderedJson row = core::json::OrderedJson::object();
    row["id"] = items[i].id;
    row["name"] = items[i].name;
    // The key is written even without a shortcut, so that each row has the same three keys.
    row["hotkey"] = items[i].hotkey ? core::json::OrderedJson(*items[i].hotkey) : core::json::OrderedJson();
    out.push_back(std::move(row));
  }
  return out;
}

Readiness transform_readiness(const Services& svc) {
  const settings::Settings settings = pipeline::effective_settings(svc.shared.speech.keys, pipeline::settings_snapshot(svc.shared)).settings;
  Readiness why;
  // Server answers by provider, for this call only: three transforms on one provider cost one
  // question, and the next call asks afresh.
  std::map<std::string, bool, std::less<>> answers;
  for (const settings::Transform& t : settings.transforms.items) {
    if (t.kind == settings::TransformKind::Rules) continue;
    const ChosenModel chosen = readiness_model(svc, t, settings.polish);
    if (svc.models.resolve) {
      // Asked for each model transform, because the answer depends on the model as well. A message
      // settles the matter, and the server is not asked.
      if (auto message = svc.models.resolve(chosen.provider, chosen.model)) {
        why[t.id] = std::move(*message);
        continue;
      }
    }
    auto asked = answers.find(chosen.provider);
    if (asked == answers.end()) {
      // A missing hook counts as a server that is up, as in provider_problem.
      const bool up = !svc.models.server_answers || svc.models.server_answers(chosen.provider);
      asked = answers.emplace(chosen.provider, up).first;
    }
    if (!asked->second) why[t.id] = fmt::format("{} is not running", chosen.provider);
  }
  return why;
}

core::json::OrderedJson readiness_json(const Readiness& readiness) {
  core::json::OrderedJson out = core::json::OrderedJson::object();
  // Readiness is a sorted map, so the keys come out in order of id. With no entries the result is
  // an empty object, not null.
  for (const auto& [id, reason] : readiness) out[id] = reason;
  return out;
}

std::expected<std::string, std::string> apply_transform(const Services& svc, const std::string& transform_id,
                                                        const std::string& text) {
  if (text::is_blank(text)) return std::unexpected(std::string("there is nothing to transform"));
  const settings::Settings settings = pipeline::settings_snapshot(svc.shared);
  const settings::Transform t = pipeline::transforms::find_transform(transform_id, settings.transforms.items);
  // Rules need no model, so they return before any model hook is touched.
  if (t.kind == settings::TransformKind::Rules)
    return pipeline::transforms::rules::apply_steps(t.steps, text, svc.shared.dictation.rule_patterns);
  // Looks the transform up again by id; passing the same snapshot makes sure it finds the one
  // whose kind was just checked.
  auto produced =
      run_transform_by_id(svc, text, settings::dictionary_prompt_terms(settings.dictionary), settings, transform_id);
  // ModelFailure's timed_out is not told apart here: a timeout and an unusable reply give the same
  // sentence.
  if (!produced) return std::unexpected(std::string("the model did not return anything usable"));
  return *std::move(produced);
}

std::expected<std::string, std::string> copy_history_variant(const Services& svc, std::int64_t id, bool polished) {
  auto held = history::hold_history(svc.history);
  if (!held) return std::unexpected(held.error().message());
  if (!held->db) return std::unexpected(std::string("history is unavailable"));
  auto row = VX_TRY_AS(history::db::get_entry(*held->db, id), history::db::history_error_text);
  // A read that worked but found no row, as after a deletion, is kept apart from a database error,
  // which has already returned above.
  if (!row) return std::unexpected(std::string("that history row is gone"));
  std::string text = polished && row->polished_text ? *std::move(row->polished_text) : std::move(row->raw_text);
  // copy_on_main reports nothing back, so the text is returned whether or not the clipboard took
  // it.
  copy_on_main(svc.insertion.desktop, text);
  return text;
}

}  // namespace vorbellix::selection
