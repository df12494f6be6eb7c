// The permission and input-device commands over scripted devices, a fake lid and permission probe,
// fake sound settings programs, and a private PulseAudio daemon for the real sound server's list.
#include "commands/devices.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "commands/dispatcher.hpp"
#include "core/json.hpp"
#include "platform/headless/audio_input.hpp"
#include "fakes/private_pulse.hpp"
#include "fakes/wait.hpp"
#include "platform/linux/pulse_audio.hpp"

extern char** environ;

namespace vorbellix::commands::device_commands {
namespace {

using namespace std::chrono_literals;
using core::json::Json;
using platform::fourcc;
using platform::headless::ScriptedAudioInput;
using platform::headless::ScriptedDevice;
namespace fs = std::filesystem;

// Answers from plain fields that a test can flip between calls, and counts the accessibility
// prompts, so a test can tell whether the user would have been asked.
struct FakeProbe final : permissions::PermissionProbe {
  bool trusted = true;
  bool microphone = true;
  int prompts = 0;
  bool accessibility_trusted() override { return trusted; }
  void prompt_accessibility_trust() override { ++prompts; }
  bool microphone_granted() override { return microphone; }
};

// A missing uid or name is passed as nullopt, which is not the same as an empty string. `input` is
// false for a source that is no microphone, such as a sink's monitor.
ScriptedDevice device_row(std::uint32_t id, std::optional<std::string> uid, std::optional<std::string> name,
                          std::uint32_t transport, bool input = true) {
  ScriptedDevice d;
  d.device = platform::AudioDevice{id, input, std::move(uid), std::move(name), transport};
  return d;
}

// Holds the fakes behind the device commands. call() builds a new Services from these members for
// each command, so a change to a member between two calls is seen by the second one.
class DeviceCommands : public ::testing::Test {
 protected:
  Services services() {
    return Services{
        .probe = probe,
        .input = input,
        .settings = tree,
        .start_listener = [this] {
          // Counted before the answer is given, so attempts that fail are counted too.
          ++starts;
          return listener_starts;
        },
        .launch = [this](const std::vector<std::string>& argv) -> core::Status {
          // The arguments are recorded even when launch_error makes the start fail.
          launched.push_back(argv);
          if (launch_error) return core::fail(*launch_error);
          return {};
        },
        .search_path = search_path,
        .active_meeting = {},
        .detected_call = {},
        .calendar_access = [this] { return calendar; },
    };
  }
  PageAnswer call(Body body) {
    auto svc = services();
    return body(svc, Json::object());
  }
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
  std::shared_ptr<ScriptedAudioInput> input = std::make_shared<ScriptedAudioInput>();
  core::Guarded<settings::Settings> tree{"settings", settings::default_settings()};
  int starts = 0;
  bool listener_starts = true;
  std::vector<std::vector<std::string>> launched;
  std::optional<std::string> launch_error;
  // Points at a folder that should not exist, so a sound settings program installed on the machine
  // is not found by accident.
  std::vector<fs::path> search_path{"/nonexistent-vx-folder"};
  calendar::AccessState calendar = calendar::AccessState::NotDetermined;
};

TEST_F(DeviceCommands, PermissionsInTheirOrder) {
  EXPECT_EQ(call(check_permissions)->text, R"({"microphone":true,"accessibility":true,"input_monitoring":false})");
  probe->microphone = false;
  probe->trusted = false;
  EXPECT_EQ(call(check_permissions)->text, R"({"microphone":false,"accessibility":false,"input_monitoring":false})");
  // The answer is the permission as it stands when the command returns, so it follows the probe's
  // field.
  EXPECT_EQ(call(request_microphone)->text, "false");
  probe->microphone = true;
  EXPECT_EQ(call(request_microphone)->text, "true");
}

TEST_F(DeviceCommands, ListsMicrophonesWithTheAudioLayersIds) {
  // Of the six devices four are listed. Device 11 is no input and device 13 has no uid to build an
  // id from. Device 12 has no name and shows its id instead, and transport 0 becomes "other". The
  // transport codes are four characters long, hence the space in "usb ".
  input->set_devices({
      device_row(10, "alsa_input.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo", fourcc("bltn")),
      device_row(11, "alsa_output.pci.monitor", "Monitor of Speakers", fourcc("bltn"), false),
      device_row(12, "alsa_input.usb-Blue_Yeti", std::nullopt, fourcc("usb ")),
      device_row(13, std::nullopt, "No uid", fourcc("usb ")),
      device_row(14, "bluez_input.AA_BB", "Headset", fourcc("blue")),
      device_row(15, "vx_virtual", "Virtual", 0),
  });
  // The default is given by the numeric device id, not by the uid that appears in the answer.
  input->set_default(12);
  EXPECT_EQ(Json::parse(call(list_input_devices)->text),
            Json::parse(R"([
      {"id":"coreaudio:alsa_input.pci-0000_00_1f.3.analog-stereo","name":"Built-in Audio Analog Stereo",
       "is_default":false,"transport":"built_in"},
      {"id":"coreaudio:alsa_input.usb-Blue_Yeti","name":"coreaudio:alsa_input.usb-Blue_Yeti","is_default":true,
       "transport":"usb"},
      {"id":"coreaudio:bluez_input.AA_BB","name":"Headset","is_default":false,"transport":"bluetooth"},
      {"id":"coreaudio:vx_virtual","name":"Virtual","is_default":false,"transport":"other"}])"));
  // Members in the listed order.
  EXPECT_TRUE(call(list_input_devices)->text.starts_with(R"([{"id":"coreaudio:alsa_input.pci-0000_00_1f.3.analog-stereo","name":)"));

  input->set_devices({});
  EXPECT_EQ(call(list_input_devices)->text, "[]");

  struct Row {
    const char* layer_error;
    const char* answer;
  };
  const Row rows[] = {
      {"no input device: the sound server has no sources", "no input device is available"},
      {"Permission denied", "microphone access was denied"},
  };
  for (const Row& r : rows) {
    // The audio layer's own text does not reach the page: each of these two errors is turned into
    // a fixed sentence.
    input->set_list_error(r.layer_error);
    EXPECT_EQ(call(list_input_devices).error(), r.answer);
  }
}

// Walks through the order of preference: the chosen device, then the built-in one if it is
// preferred and the lid is open, then the system default, then the first device that is not
// virtual. The reason in the answer names the step that decided.
TEST_F(DeviceCommands, TheChoiceAndItsReason) {
  struct Row {
    const char* name;
    std::optional<std::string> chosen;
    bool prefer_built_in, lid_closed;
    std::vector<ScriptedDevice> devices;
    std::optional<std::uint32_t> default_device;
    std::string answer;
  };
  const auto builtin = device_row(1, "builtin", "Built-in", fourcc("bltn"));
  const auto usb = device_row(2, "usb", "USB", fourcc("usb "));
  const auto virt = device_row(3, "virt", "Loopback", fourcc("virt"));
  // The first row makes the built-in device the default and still expects the USB one, so an
  // explicit choice outranks the default. In the "no default" row the virtual device is listed
  // first and skipped, which gives "usb" with "first_available". With nothing but virtual devices
  // the answer is null.
  const Row rows[] = {
      {"the chosen device is present", "coreaudio:usb", false, false, {builtin, usb}, 1,
       R"({"id":"coreaudio:usb","name":"USB","transport":"usb","reason":"explicit"})"},
      {"chosen and unplugged: the default, explicit_missing", "coreaudio:gone", false, false, {builtin, usb}, 2,
       R"({"id":"coreaudio:usb","name":"USB","transport":"usb","reason":"explicit_missing"})"},
      {"nothing chosen: the default", std::nullopt, false, false, {builtin, usb}, 2,
       R"({"id":"coreaudio:usb","name":"USB","transport":"usb","reason":"system_default"})"},
      {"built-in preferred with the lid open", std::nullopt, true, false, {usb, builtin}, 2,
       R"({"id":"coreaudio:builtin","name":"Built-in","transport":"built_in","reason":"built_in"})"},
      {"built-in preferred with the lid closed: the default", std::nullopt, true, true, {usb, builtin}, 2,
       R"({"id":"coreaudio:usb","name":"USB","transport":"usb","reason":"system_default"})"},
      {"no default: the first that is not virtual", std::nullopt, false, false, {virt, usb}, std::nullopt,
       R"({"id":"coreaudio:usb","name":"USB","transport":"usb","reason":"first_available"})"},
      {"only virtual devices, none the default", std::nullopt, false, false, {virt}, std::nullopt, "null"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    input->set_devices(r.devices);
    input->set_default(r.default_device);
    // Devices, default and lid are set for each row, so no row depends on the one before it.
    input->set_lid_closed(r.lid_closed);
    {
      // The lock is held just for this block and released before the command runs, because the
      // command takes its preferences from the same tree.
      auto g = tree.lock();
      (**g).audio.input_device = r.chosen;
      (**g).audio.prefer_built_in_mic = r.prefer_built_in;
    }
    EXPECT_EQ(call(input_device_choice)->text, r.answer);
  }
}

// A trusted program is not prompted again, but the listener is started. Without trust the user is
// prompted once and a start is still attempted, so the count of starts goes to 2 while the answer
// is false.
TEST_F(DeviceCommands, AccessibilityRequestStartsTheListener) {
  EXPECT_EQ(call(request_accessibility)->text, "true");
  EXPECT_EQ(probe->prompts, 0);
  EXPECT_EQ(starts, 1);
  probe->trusted = false;
  listener_starts = false;
  EXPECT_EQ(call(request_accessibility)->text, "false");
  EXPECT_EQ(probe->prompts, 1);
  EXPECT_EQ(starts, 2);
}

TEST_F(DeviceCommands, NotetakerState) {
  calendar = calendar::AccessState::WriteOnly;
  input->set_devices({device_row(1, "mic", "Mic", fourcc("bltn"))});
  EXPECT_EQ(call(notetaker_state)->text,
            R"({"active":null,"call":null,"calendar_access":"write_only","system_audio_supported":false})");
  // The monitor is what turns system audio support on: a source that is not an input carries what
  // the speakers play. With the microphone alone the answer above was false.
  input->set_devices({device_row(1, "mic", "Mic", fourcc("bltn")), device_row(2, "out.monitor", "Monitor", 0, false)});
  calendar = calendar::AccessState::Granted;
  EXPECT_EQ(call(notetaker_state)->text,
            R"({"active":null,"call":null,"calendar_access":"granted","system_audio_supported":true})");
}

TEST(SystemAudioVersionRule, FromFourteenSix) {
  struct Row {
    const char* version;
    bool supported;
  };
  // The parts are compared as whole numbers, so "14.10" passes because 10 is more than 6, although
  // 14.10 would be less than 14.6 as a decimal. "14" has no minor part and fails, while "+15"
  // passes on its major number alone. Surrounding white space and a plus sign are accepted; text
  // and a number with too many digits give false.
  const Row rows[] = {{"14.5", false}, {"14.6", true},   {"15.0", true},  {"14", false},   {"14.6.1\n", true},
                      {"+15", true},   {"x.9", false},   {"14.x", false}, {"", false},     {" 26.1 ", true},
                      {"14.+6", true}, {"-15", false},   {"13.9", false}, {"14.10", true}, {"99999999999", false}};
  for (const Row& r : rows) EXPECT_EQ(version_supports_system_audio(r.version), r.supported) << r.version;
}

// ---- sound settings programs -----------------------------------------------------------------------

class SoundSettings : public DeviceCommands {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time apart, and remove_all clears
    // what an earlier process with the same id may have left.
    dir = fs::temp_directory_path() / ("vx-sound-settings-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "empty");
    // The empty folder is searched first, so finding a program in bin also shows that a folder
    // without a match does not end the search.
    search_path = {dir / "empty", dir / "bin"};
  }
  void TearDown() override { fs::remove_all(dir); }
  // A program that writes its arguments into `<name>.ran`.
  void install(const std::string& name) {
    const fs::path p = dir / "bin" / name;
    // The stream is a temporary that closes at the end of this statement. This matters because
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\necho \"$@\" > '" << (dir / (name + ".ran")).string() << "'\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  fs::path dir;
};

TEST_F(SoundSettings, TheFirstInstalledProgramStarts) {
  EXPECT_EQ(call(open_microphone_settings).error(), kNoSoundSettingsText);
  install("gnome-control-center");
  EXPECT_EQ(call(open_microphone_settings), respond_null());
  // Both programs are now installed and the next call picks this one, so the order of preference
  // decides, not the order of installation.
  install("pavucontrol");
  EXPECT_EQ(call(open_microphone_settings), respond_null());
  // Two launches for three calls: the first call found no program and did not reach the launcher.
  ASSERT_EQ(launched.size(), 2u);
  EXPECT_EQ(launched[0], (std::vector<std::string>{(dir / "bin" / "gnome-control-center").string(), "sound"}));
  EXPECT_EQ(launched[1], (std::vector<std::string>{(dir / "bin" / "pavucontrol").string()}));
  launch_error = "could not start pavucontrol: Permission denied";
  EXPECT_EQ(call(open_microphone_settings).error(), *launch_error);
  // A file that is not executable is not installed.
  std::ofstream(dir / "empty" / "pavucontrol") << "not a program";
  fs::permissions(dir / "empty" / "pavucontrol", fs::perms::owner_read | fs::perms::owner_write);
  // The unusable file lies in the folder that is searched first, so the result in bin shows that
  // it was passed over.
  EXPECT_EQ(first_installed(kSoundSettingsPrograms, search_path)->front(), (dir / "bin" / "pavucontrol").string());
}

TEST_F(SoundSettings, TheProgramRunsDetached) {
  install("gnome-control-center");
  auto svc = services();
  // An empty launch callback makes the command start the program itself, so this test covers the
  // real spawn that the other one replaces.
  svc.launch = {};
  EXPECT_EQ(open_microphone_settings(svc, Json::object()), respond_null());
  // The program creates its file before it writes the line: wait for the line, not the file.
  const fs::path ran = dir / "gnome-control-center.ran";
  std::string line;
  (void)vorbellix::testing::poll_until(10s, [&] {
    // Opened anew on each try, because the file may not exist yet or may still be empty. The
    // poll's result is dropped since the comparison below also fails on a timeout, and it shows
    // the line that was read.
    std::ifstream in(ran);
    return std::getline(in, line) && !line.empty();
  });
  EXPECT_EQ(line, "sound");
  // A program that cannot be started is reported to the caller, even though the child is detached.
  EXPECT_FALSE(spawn_detached({(dir / "missing").string()}));
}

// ---- the real sound server -------------------------------------------------------------------------

using vorbellix::testing::PrivatePulse;

// Starts a private daemon with the given module lines. The folder passed to the callback is not
// needed here.
PrivatePulse pulse_with(std::vector<std::string> modules) {
  return PrivatePulse([&](const fs::path&) { return modules; });
}

TEST_F(DeviceCommands, TheSoundServersSourcesAndMonitors) {
  // A null sink brings its own monitor source, so this daemon offers two sources, vx_out.monitor
  // and vx_mic, with no sound hardware involved.
  PrivatePulse pulse = pulse_with({"module-null-sink sink_name=vx_out", "module-null-source source_name=vx_mic"});
  // A machine without a working pulseaudio skips the test instead of failing it.
  if (!pulse.ready()) GTEST_SKIP() << "pulseaudio could not start here (see " << pulse.dir() << ")";
  auto real = std::make_shared<platform::linux_audio::PulseAudioInput>(pulse.server());
  auto svc = services();
  // Replaces the scripted input with the real audio layer, connected to the private daemon and not
  // to the user's own sound server.
  svc.input = real;
  const Json listed = Json::parse(list_input_devices(svc, Json::object())->text);
  // The sink's monitor is no microphone; the source is, under the audio layer's id.
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], "coreaudio:vx_mic");
  EXPECT_EQ(listed[0]["is_default"], true);
  EXPECT_EQ(Json::parse(notetaker_state(svc, Json::object())->text)["system_audio_supported"], true);
  // No device was chosen and the built-in preference did not decide, so the reason is the server's
  // default source.
  EXPECT_EQ(Json::parse(input_device_choice(svc, Json::object())->text)["reason"], "system_default");

  // This second daemon has a source but no sink of its own in the list, so there is no monitor to
  // record from and system audio must be reported as unsupported.
  PrivatePulse silent = pulse_with({"module-null-source source_name=vx_mic"});
  if (!silent.ready()) GTEST_SKIP() << "a second pulseaudio could not start here";
  svc.input = std::make_shared<platform::linux_audio::PulseAudioInput>(silent.server());
  EXPECT_EQ(Json::parse(notetaker_state(svc, Json::object())->text)["system_audio_supported"], false);
}

}  // namespace
}  // namespace vorbellix::commands::device_commands
