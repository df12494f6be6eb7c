#pragma once
// The snippet and transform commands of the web front end: each changes the snippets or
// transforms section under the settings lock, publishes the change, keeps the item's global
// shortcut in step and answers the whole settings tree; a refusal answers one sentence and
// changes nothing.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core/json_fwd.hpp"
#include "hotkey/action.hpp"
#include "pipeline/transforms/rules.hpp"
#include "settings/running.hpp"

namespace vorbellix::commands::snippet_commands {

struct Services {
  settings::RunningSettings running;
  // Binds a non-blank combo to the snippet's or transform's action, or removes its binding
  // (commands::set_item_shortcut in the application).
  std::function<void(const hotkey::HotkeyAction&, const std::optional<std::string>& combo)> set_shortcut;
  // The rule patterns the preview compiles into (the dictation's).
  pipeline::transforms::rules::RulePatterns& patterns;
};

// Nothing when every rule step can run, else the first faulty step's message (steps count from 1).
std::optional<std::string> validate_steps(const std::vector<settings::Step>& steps);
// Step by step the same kind with the same fields; lists of different lengths differ.
bool steps_equal(const std::vector<settings::Step>& a, const std::vector<settings::Step>& b);
// The transform equals a built-in one in id, name, description, kind, prompt and steps.
bool is_unchanged_builtin(const settings::Transform& t);

[[nodiscard]] PageAnswer save_snippet(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer delete_snippet(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer set_snippets_enabled(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer import_snippets(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer list_transforms(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer save_transform(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer delete_transform(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer reset_transforms(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer set_auto_apply(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer set_also_apply(Services& svc, const core::json::Json& args);
// The rule steps run on a sample text, after the same step check as saving.
[[nodiscard]] PageAnswer preview_rules(Services& svc, const core::json::Json& args);

using Body = PageAnswer (*)(Services&, const core::json::Json&);
struct Named {
  std::string_view name;
  Body body;
};
// Every command of this file, by its name.
extern const std::vector<Named> kCommands;

}  // namespace vorbellix::commands::snippet_commands
