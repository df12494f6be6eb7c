#pragma once
// `set_live_translation_target`: the target checked, the choice remembered, the engine chosen and
// the meeting's recent lines handed to its worker as one message.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "settings/settings.hpp"

namespace vorbellix::meeting {
struct MeetingState;
}
namespace vorbellix::meeting::session {
struct ModelAccess;
}

namespace vorbellix::meeting::commands {

// What the target command needs of the program; the composition root fills it, tests fill fakes.
struct TargetServices {
  // The settings update with a merge patch (saved, recorded for sync, announced); its error text.
  std::function<std::expected<void, std::string>(const core::json::Json& patch)> update_settings;
  // The settings the meeting's work runs with (models that cannot run here swapped out).
  std::function<settings::Settings()> settings;
  const session::ModelAccess* models = nullptr;
  // Whether the provider's server answers (Ollama's model list; every other provider: true).
  std::function<bool(std::string_view provider)> reachable;
  // The local model's display name, when the model is a downloaded local text model.
  std::function<std::optional<std::string>(std::string_view model)> local_label;
};

// `set_live_translation_target` {meetingId, target}: null once the worker has the new target, else
// the refusal.
[[nodiscard]] std::expected<void, std::string> set_live_translation_target(MeetingState& meetings, const TargetServices& services,
                                                                           std::string_view meeting_id, const std::optional<std::string>& target);

}  // namespace vorbellix::meeting::commands
