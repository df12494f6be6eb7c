#include "meeting/detect.hpp"

namespace vorbellix::meeting::detect {

// This build has no call detection loop yet, so there is no watcher to start.
void spawn_call_watcher(vorbellix::platform::Shell& app, const settings::Settings& settings) {
  (void)app;
  (void)settings;
}

}  // namespace vorbellix::meeting::detect
