#pragma once
// Speech preparation at key-down: while the user is still speaking, the engine the coming
// dictation's route expects starts loading. Nothing the dictation depends on changes; the only
// lasting effect is the engine held in the speech layer's cache.
#include <optional>

#include "settings/settings.hpp"

namespace vorbellix::pipeline {

struct SharedState;

// What the arm job hands the preparation: the dictation's shared state and the mode picked for the
// press. The preparation runs on the state's own threads, which the state joins before any of its
// members goes, so it needs nothing of the app handle, which may be gone first.
struct KeyDownJob {
  SharedState* state = nullptr;
  std::optional<settings::Mode> mode;
};

// The thread body: plans the route (nothing without one), keeps the route's primary engine resident,
// and loads the engine of the language the dictation is expected in, logging
// "key-down: {} expected, {} loaded for it" when that load happened here.
void prepare_speech_at_key_down(const KeyDownJob& job);

}  // namespace vorbellix::pipeline
