#pragma once
// The two model threads the set-up step starts: the launch warm-up of the local models and the
// residency keeper of the primary speech model.
#include "platform/shell.hpp"

namespace vorbellix::commands {

void warm_local_model_at_launch(platform::Shell& app);
void keep_speech_model_resident(platform::Shell& app);

}  // namespace vorbellix::commands
