#pragma once
// What the dictation pipeline gets from the rest of the application: the microphone layer, the
// output device control, the bar's snooze and placement, whether a meeting is running, and the
// effects of a dictation only the application can make.
#include <memory>
#include <string_view>

#include "front_app/front_app.hpp"
#include "pipeline/dictation/app_effects.hpp"
#include "platform/audio_input.hpp"
#include "platform/output_volume.hpp"

namespace vorbellix::platform {
class Shell;
}

namespace vorbellix::app {

inline constexpr std::string_view kFreeModelOfferEvent = "polish://free-model-offer";

struct DictationDevices {
  std::shared_ptr<platform::AudioInput> input;
  std::shared_ptr<platform::OutputVolume> output;
};

// The application's side of a dictation, over the state registered with the shell (an effect
// finds nothing to do once the state is gone).
class DictationEffects : public pipeline::AppEffects {
 public:
  explicit DictationEffects(platform::Shell& app) : app_(app) {}

  void run_command_mode(std::string instruction, pipeline::CommandTarget target) override;
  void run_assistant(std::string request, std::optional<std::string> language) override;
  void offer_free_model() override;
  std::string clipboard_text() override;
  pipeline::CodeEditorText adapt_to_code_editor(const std::string& text, const front_app::FrontApp& front,
                                                const settings::Settings& settings) override;
  void remember_ai_edit(std::string before, std::string after) override;
  void record_usage(std::uint64_t words) override;
  void watch_corrections(std::int64_t entry_id, const settings::Settings& settings) override;

 protected:
  platform::Shell& app_;
};

// Fills the pipeline's services of the registered state.
void install_dictation_services(platform::Shell& app, DictationDevices devices);

}  // namespace vorbellix::app
