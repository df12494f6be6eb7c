#pragma once
// The language routing commands of the web front end: the signals dictation guesses its languages
// from, the languages it listens for, an engine pinned for one language, the switch to automatic
// routing by language, adding a language, and the languages page of the main window. The routing
// plan itself is the speech layer's (stt/routing_plan.hpp).
//
// Each takes the call's argument object and answers JSON, or one message text that the page shows
// unchanged.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "core/json_fwd.hpp"
#include "platform/shell.hpp"
#include "settings/running.hpp"
#include "stt/local/engine_cache.hpp"

namespace vorbellix::commands::routing_commands {

using platform::PageAnswer;

inline constexpr std::string_view kOpenLanguagesEvent = "settings://open-languages";
inline constexpr std::string_view kAutoProvider = "local.auto";

struct Services {
  settings::RunningSettings running;
  // The engine the dictation pipeline transcribes with; emptied when routing takes over.
  core::Guarded<std::optional<stt::local::SpeechEngineSlot>>& engine;
  // The history's recent languages, most used first; none: no history.
  std::function<std::vector<std::string>()> recent_languages = {};
  // The keyboard's language as dictation last noted it; none: not known.
  std::function<std::optional<std::string>()> keyboard_language = {};
  // The language hint the guess weighs after the history and the system; none: the keyboard's.
  std::function<std::optional<std::string>()> language_hint = {};
  // The user's preferred system languages as the system lists them.
  std::function<std::vector<std::string>()> system_languages = {};
  // Shows the main window (on the main thread) and sends an event to every web view.
  std::function<void()> show_main_window = {};
  std::function<void(std::string_view event, const core::json::Json& payload)> emit = {};
};

using Body = PageAnswer (*)(Services&, const core::json::Json& args);

[[nodiscard]] PageAnswer language_signals(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer effective_languages(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer set_engine_override(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer use_routing(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer add_language(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer open_languages(Services& svc, const core::json::Json& args);

struct Named {
  std::string_view name;
  Body body;
};
// Every command above with its name.
std::span<const Named> routing_commands();

}  // namespace vorbellix::commands::routing_commands
