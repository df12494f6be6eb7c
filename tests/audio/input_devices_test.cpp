/*
 * Checks how input devices are listed and how the microphone for a recording is chosen, using
 * scripted devices in place of real hardware. A device's four-character transport code is mapped
 * to a kind, which the listing reports and the choice uses to find the built-in microphone and to
 * pass over virtual devices. Stored choices have the form coreaudio: followed by the device's uid,
 * and the tests fix how that text is matched. The choice also depends on the system default and on
 * whether the lid is closed.
 */
#include "audio/input_devices.hpp"

#include <gtest/gtest.h>

#include "scripted_devices.hpp"

namespace vorbellix::audio {
namespace {

using namespace testing;
using Reason = DeviceChoiceReason;

TEST(InputDevices, TransportCodes) {
  struct Row {
    const char* name;
    std::optional<std::uint32_t> code;
    TransportKind kind;
    const char* sent;
  };
  // Codes are four characters long, so usb needs its trailing space. Aggregate devices count as
  // virtual, and an unknown code and an unreadable one both end as Other.
  const Row rows[] = {
      {"built-in", fourcc("bltn"), TransportKind::BuiltIn, "built_in"},
      {"bluetooth", fourcc("blue"), TransportKind::Bluetooth, "bluetooth"},
      {"bluetooth low energy", fourcc("blea"), TransportKind::Bluetooth, "bluetooth"},
      {"usb", fourcc("usb "), TransportKind::Usb, "usb"},
      {"continuity wired", fourcc("ccwd"), TransportKind::Continuity, "continuity"},
      {"continuity wireless", fourcc("ccwl"), TransportKind::Continuity, "continuity"},
      {"aggregate", fourcc("grup"), TransportKind::Virtual, "virtual"},
      {"virtual", fourcc("virt"), TransportKind::Virtual, "virtual"},
      {"hdmi", fourcc("hdmi"), TransportKind::Other, "other"},
      {"unreadable", std::nullopt, TransportKind::Other, "other"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(transport_from_code(row.code), row.kind) << row.name;
    EXPECT_EQ(transport_name(row.kind), row.sent) << row.name;
  }
}

TEST(InputDevices, ListsInputDevicesOnly) {
  ScriptedDevice no_uid = mic(4, "x", fourcc("usb "));
  // A device without a uid is left out of the list.
  no_uid.device.uid.reset();
  ScriptedDevice no_name = mic(5, "nameless", fourcc("usb "));
  // A device without a name stays in the list under its number, here 5, and a missing transport is
  // reported as Other.
  no_name.device.name.reset();
  no_name.device.transport.reset();
  // The last argument is the default device, which is why only the nameless microphone has its
  // flag set below.
  auto input = scripted({speakers(1, "out"), mic(2, "in", fourcc("blea")), no_uid, no_name}, 5);
  const auto devices = enumerate_input_devices(*input);
  EXPECT_EQ(devices, (std::vector<InputDevice>{{"in", "Mic 2", false, TransportKind::Bluetooth},
                                               {"nameless", "5", true, TransportKind::Other}}));
  // A failed listing gives an empty list, the same as having no microphones.
  input->set_list_error("the sound server went away");
  EXPECT_TRUE(enumerate_input_devices(*input).empty());
}

TEST(InputDevices, TransportOfAStoredId) {
  // The uid a:b has a colon of its own, to show that just the leading coreaudio: is removed and
  // the rest stays whole.
  auto input = scripted({mic(1, "usb-mic", fourcc("usb ")), mic(2, "a:b", fourcc("blue"))}, 1);
  EXPECT_EQ(device_transport_by_id(*input, "coreaudio:usb-mic"), TransportKind::Usb);
  EXPECT_EQ(device_transport_by_id(*input, "usb-mic"), TransportKind::Usb);
  EXPECT_EQ(device_transport_by_id(*input, "coreaudio:a:b"), TransportKind::Bluetooth);
  // Uids are matched by exact case, so this finds no device and falls back to Other.
  EXPECT_EQ(device_transport_by_id(*input, "coreaudio:USB-MIC"), TransportKind::Other);
}

TEST(InputDevices, ChoosesTheMicrophone) {
  struct Row {
    const char* name;
    std::vector<ScriptedDevice> devices;
    // Number of the system's default input, or nothing when there is none.
    std::optional<std::uint32_t> default_device;
    std::optional<std::string> chosen;
    bool prefer_built_in;
    bool lid_closed;
    // Empty when no microphone can be offered.
    std::optional<ChosenInputDevice> expected;
  };
  const auto usb = mic(1, "usb-mic", fourcc("usb "));
  const auto built_in = mic(2, "built-in", fourcc("bltn"));
  const auto headset = mic(3, "headset", fourcc("blue"));
  const auto aggregate = mic(4, "aggregate", fourcc("grup"));
  // The order is the chosen device, the built-in one if preferred and the lid is open, the system
  // default, then the first that is not virtual. Once a chosen device is not found, the reason
  // stays ExplicitMissing whichever fallback wins: with coreaudio:gone, an open lid gives Mic 2
  // and a closed one the default Mic 3, both with that reason. In the other-case row usb-mic is
  // picked only because it is the default.
  const Row rows[] = {
      {"chosen and connected", {usb, built_in}, 2, "coreaudio:usb-mic", true, false,
       ChosenInputDevice{"coreaudio:usb-mic", "Mic 1", Reason::Explicit, TransportKind::Usb}},
      {"chosen, other case", {usb, built_in}, 1, "coreaudio:USB-MIC", false, false,
       ChosenInputDevice{"coreaudio:usb-mic", "Mic 1", Reason::ExplicitMissing, TransportKind::Usb}},
      {"missing, lid open: built-in", {headset, built_in}, 3, "coreaudio:gone", true, false,
       ChosenInputDevice{"coreaudio:built-in", "Mic 2", Reason::ExplicitMissing, TransportKind::BuiltIn}},
      {"missing, lid closed: default", {headset, built_in}, 3, "coreaudio:gone", true, true,
       ChosenInputDevice{"coreaudio:headset", "Mic 3", Reason::ExplicitMissing, TransportKind::Bluetooth}},
      {"nothing chosen, built-in preferred", {headset, built_in}, 3, std::nullopt, true, false,
       ChosenInputDevice{"coreaudio:built-in", "Mic 2", Reason::BuiltIn, TransportKind::BuiltIn}},
      {"nothing chosen, default", {headset, built_in}, 3, std::nullopt, false, false,
       ChosenInputDevice{"coreaudio:headset", "Mic 3", Reason::SystemDefault, TransportKind::Bluetooth}},
      {"aggregate skipped for the first real one", {aggregate, usb}, std::nullopt, std::nullopt, false, false,
       ChosenInputDevice{"coreaudio:usb-mic", "Mic 1", Reason::FirstAvailable, TransportKind::Usb}},
      {"only virtual devices", {aggregate}, std::nullopt, std::nullopt, true, false, std::nullopt},
      {"no devices", {}, std::nullopt, "coreaudio:usb-mic", true, false, std::nullopt},
  };
  for (const auto& row : rows) {
    auto input = scripted(row.devices, row.default_device);
    input->set_lid_closed(row.lid_closed);
    // Fresh settings for each row, so no choice carries over from the one before.
    settings::Audio audio;
    audio.input_device = row.chosen;
    audio.prefer_built_in_mic = row.prefer_built_in;
    EXPECT_EQ(choose_input_device(*input, audio), row.expected) << row.name;
  }
}

TEST(InputDevices, ReasonNames) {
  EXPECT_EQ(choice_reason_name(Reason::Explicit), "explicit");
  EXPECT_EQ(choice_reason_name(Reason::ExplicitMissing), "explicit_missing");
  // The label is a different text from transport_name, which gives built_in for the same kind.
  EXPECT_EQ(transport_label(TransportKind::BuiltIn), "BuiltIn");
}

}  // namespace
}  // namespace vorbellix::audio
