#pragma once
// What the dictation pipeline gets from the rest of the application: the microphone layer, the
// output device control, the bar's snooze and placement, and whether a meeting is running.
#include <memory>

#include "platform/audio_input.hpp"
#include "platform/output_volume.hpp"

namespace vorbellix::platform {
class Shell;
}

namespace vorbellix::app {

struct DictationDevices {
  std::shared_ptr<platform::AudioInput> input;
  std::shared_ptr<platform::OutputVolume> output;
};

// Fills the pipeline's services of the registered state.
void install_dictation_services(platform::Shell& app, DictationDevices devices);

}  // namespace vorbellix::app
