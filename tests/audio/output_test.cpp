/*
 * Checks how the default output is silenced for a dictation and given back afterwards, against a
 * headless device that lists the changes made to it. silence_output stores what it changed in a
 * guarded OutputDuck, and restore_output undoes that and sets the mode back to kNothingToRestore.
 * The saved mode therefore decides whether a later call does anything, and the tests repeat calls
 * on the same state to show it.
 */
#include "audio/output.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "platform/headless/output_volume.hpp"

namespace vorbellix::audio::output {
namespace {

using platform::headless::HeadlessOutputVolume;
using Device = HeadlessOutputVolume::Device;

TEST(OutputSilencing, SilenceThenRestoreOnce) {
  struct Row {
    const char* name;
    // The values are the device id (0 for no default device), whether it has a mute switch,
    // whether it is muted, whether it has a volume control, and the volume.
    Device device;
    const char* failing;  // a kind of call that fails, or null
    std::uint32_t mode;
    std::vector<std::string> after_silence;
    std::vector<std::string> after_restores;
  };
  // Where nothing was changed the mode stays kNothingToRestore, so a restore can't unmute or turn
  // up an output that was already silent. A volume of 2^-23 counts as silent just as 0 does.
  const Row rows[] = {
      {"a mute switch is used first", {73, true, false, true, 0.5f}, nullptr, kMuted, {"mute 73 1"}, {"mute 73 1", "mute 73 0"}},
      {"volume only: turned down and back", {73, false, false, true, 0.5f}, nullptr, kLowered,
       {"volume 73 0.000"}, {"volume 73 0.000", "volume 73 0.500"}},
      {"already muted: nothing saved", {73, true, true, true, 0.5f}, nullptr, kNothingToRestore, {}, {}},
      {"volume at 0: nothing saved", {73, false, false, true, 0.0f}, nullptr, kNothingToRestore, {}, {}},
      {"volume at 2^-23: nothing saved", {73, false, false, true, 1.1920929e-7f}, nullptr, kNothingToRestore, {}, {}},
      {"no default device", {0, true, false, true, 0.5f}, nullptr, kNothingToRestore, {}, {}},
      {"neither control", {73, false, false, false, 0.5f}, nullptr, kNothingToRestore, {}, {}},
      {"reading fails", {73, true, false, true, 0.5f}, "read", kNothingToRestore, {}, {}},
      {"setting fails", {73, true, false, true, 0.5f}, "set", kNothingToRestore, {}, {}},
  };
  for (const auto& row : rows) {
    HeadlessOutputVolume out(row.device);
    if (row.failing) out.fail(row.failing);
    core::Guarded<OutputDuck> saved("output duck");
    silence_output(saved, &out);
    EXPECT_EQ(saved.lock_ignoring_poison()->mode, row.mode) << row.name;
    EXPECT_EQ(out.changes(), row.after_silence) << row.name;
    restore_output(saved, &out);
    // The second restore must add no change: after "mute 73 1" and "mute 73 0" the list stays at
    // two entries.
    restore_output(saved, &out);
    EXPECT_EQ(out.changes(), row.after_restores) << row.name;
    EXPECT_EQ(saved.lock_ignoring_poison()->mode, kNothingToRestore) << row.name;
  }
}

TEST(OutputSilencing, AnUndoneSilencingIsNotStacked) {
  HeadlessOutputVolume out(Device{73, false, false, true, 0.8f});
  core::Guarded<OutputDuck> saved("output duck");
  silence_output(saved, &out);
  // If this second call saved the current volume it would record 0, and the restore would leave
  // the output silent instead of at 0.8.
  silence_output(saved, &out);
  EXPECT_EQ(out.changes(), (std::vector<std::string>{"volume 73 0.000"}));
  restore_output(saved, &out);
  EXPECT_FLOAT_EQ(out.device().volume, 0.8f);
}

TEST(OutputSilencing, AFailedRestoreIsLoggedAndNotTriedAgain) {
  core::log::Capture logs;
  HeadlessOutputVolume out;
  core::Guarded<OutputDuck> saved("output duck");
  silence_output(saved, &out);
  // Setting may fail only from here on. Had it failed during the silencing, nothing would have
  // been saved and there would be no restore to attempt.
  out.fail("set");
  restore_output(saved, &out);
  restore_output(saved, &out);
  EXPECT_TRUE(logs.contains(core::log::Level::Warn, "the output volume could not be restored after a dictation"));
  // One record after two restores shows that the failed attempt used up the saved state.
  EXPECT_EQ(logs.of("vorbellix_lib::audio::output").size(), 1u);
}

}  // namespace
}  // namespace vorbellix::audio::output
