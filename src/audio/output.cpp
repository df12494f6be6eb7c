/*
 * Quiets the default output device and later undoes exactly that. The silencing step hands back a
 * record of what it changed and on which device; the guarded slot keeps it until the restoring
 * step swaps in an empty one.
 */
#include "audio/output.hpp"

#include "core/log.hpp"

namespace vorbellix::audio::output {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::audio::output";
constexpr float kSilent = 1.1920929e-7f;  // 2^-23

OutputDuck silence(platform::OutputVolume& out) {
  const auto device = out.default_output_device();
  if (!device || *device == 0) return {};
  // A device with a mute switch is handled here to the end: each path returns, so a failed mute
  // does not fall through to the volume.
  if (out.has_mute(*device)) {
    const auto muted = out.muted(*device);
    if (!muted || *muted || !out.set_muted(*device, true)) return {};
    return {kMuted, *device, 0};
  }
  if (out.has_volume(*device)) {
    const auto volume = out.volume(*device);
    // Written as a negated comparison so that a NaN level also counts as silent and is not
    // recorded.
    if (!volume || !(*volume > kSilent) || !out.set_volume(*device, 0.0f)) return {};
    return {kLowered, *device, *volume};
  }
  core::log::info(kTarget, "the current output device can be neither muted nor turned down");
  return {};
}

}  // namespace

void silence_output(core::Guarded<OutputDuck>& saved, platform::OutputVolume* output) {
  auto g = saved.lock();
  if (!g || (*g)->mode != kNothingToRestore || !output) return;
  **g = silence(*output);
}

void restore_output(core::Guarded<OutputDuck>& saved, platform::OutputVolume* output) {
  auto g = saved.lock();
  if (!g) return;
  // The record is cleared before the device is called, so a failed restore is not tried again.
  const OutputDuck was = std::exchange(**g, OutputDuck{});
  if (was.mode == kNothingToRestore) return;
  core::Status done;
  if (!output) {
    done = core::fail("no output device control");
  } else if (was.mode == kMuted) {
    // Goes to the recorded device, since the default may have changed meanwhile.
    done = output->set_muted(was.device, false);
  } else {
    done = output->set_volume(was.device, was.volume);
  }
  if (!done) core::log::warn(kTarget, "the output volume could not be restored after a dictation");
}

}  // namespace vorbellix::audio::output
