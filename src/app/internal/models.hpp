#pragma once
// What the speech model and language routing binding shares with the rest of the application: the
// routing language hint and the launch warm-up's services over the state.
#include <optional>
#include <string>

#include "commands/warmup.hpp"

namespace vorbellix::app {

struct AppState;

// The language hint routing weighs: the recent language the finishing keeps, until one is kept the
// keyboard's language.
std::optional<std::string> routing_hint(AppState& state);

// The warm-up's view of the state; the state outlives the thread that uses it.
commands::WarmupServices warmup_services(AppState& state);

}  // namespace vorbellix::app
