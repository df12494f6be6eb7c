// The page's transform commands and the copy of a history row's raw or polished text, over the
// registered state and the actions' services.
#include "app/internal/commands.hpp"
#include "app/internal/selection.hpp"
#include "app/state.hpp"
#include "core/args.hpp"
#include "selection/transform_commands.hpp"

namespace vorbellix::app {

namespace {

using commands::PageAnswer;
using commands::respond_string;
using core::json::Json;
namespace args = core::args;

constexpr std::string_view kTransformsStateName = "vorbellix_lib::AppState";

// Sends the text as a JSON value on success and the error as a plain string answer, for the two
// commands that produce text.
PageAnswer answer_text(const std::expected<std::string, std::string>& r) {
  if (!r) return respond_string(r.error());
  return commands::respond_json(Json(*r));
}

}  // namespace

void bind_transforms(commands::Dispatcher& d) {
  (void)d.register_command("menu_transforms", [](platform::Shell& app, const Json&) -> PageAnswer {
    auto state = commands::command_state<AppState>(app, "menu_transforms", kTransformsStateName);
    if (!state) return respond_string(state.error());
    // Works on a snapshot of the settings taken for this call, so the menu shows them as they were
    // at that moment.
    return commands::respond_ordered(selection::menu_transforms(settings_snapshot(**state)));
  });
  (void)d.register_command("transform_readiness", [](platform::Shell& app, const Json&) -> PageAnswer {
    auto state = commands::command_state<AppState>(app, "transform_readiness", kTransformsStateName);
    if (!state) return respond_string(state.error());
    // Needs the full selection services, unlike the menu, which gets by with the settings alone.
    return commands::respond_ordered(
        selection::readiness_json(selection::transform_readiness(selection_services(app, **state))));
  });
  (void)d.register_command("apply_transform", [](platform::Shell& app, const Json& a) -> PageAnswer {
    // One constant serves both the state lookup and the argument readers, so their errors refer to
    // the same command.
    constexpr std::string_view name = "apply_transform";
    auto state = commands::command_state<AppState>(app, name, kTransformsStateName);
    if (!state) return respond_string(state.error());
    // The checks run in a fixed order, state, then transformId, then text, and the first failure
    // is the answer. A call that lacks both arguments therefore reports transformId, and no
    // transform is started.
    auto id = args::required_string(name, a, "transformId");
    if (!id) return respond_string(id.error());
    auto text = args::required_string(name, a, "text");
    if (!text) return respond_string(text.error());
    return answer_text(selection::apply_transform(selection_services(app, **state), *id, *text));
  });
  (void)d.register_command("copy_history_variant", [](platform::Shell& app, const Json& a) -> PageAnswer {
    constexpr std::string_view name = "copy_history_variant";
    auto state = commands::command_state<AppState>(app, name, kTransformsStateName);
    if (!state) return respond_string(state.error());
    // The row id is read as a 64-bit integer, so an id sent as text is not accepted in its place.
    auto id = args::required_i64(name, a, "id");
    if (!id) return respond_string(id.error());
    // True asks for the polished text and false for the raw one; the flag must be given, as there
    // is no default.
    auto polished = args::required_bool(name, a, "polished");
    if (!polished) return respond_string(polished.error());
    return answer_text(selection::copy_history_variant(selection_services(app, **state), *id, *polished));
  });
}

}  // namespace vorbellix::app
