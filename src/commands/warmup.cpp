#include "commands/warmup.hpp"

namespace vorbellix::commands {

// The warm-up and the residency rules belong to the local model loading, which is not wired to the
// running application yet; until then both threads end at once.
void warm_local_model_at_launch(platform::Shell& app) { (void)app; }
void keep_speech_model_resident(platform::Shell& app) { (void)app; }

}  // namespace vorbellix::commands
