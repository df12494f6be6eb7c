#pragma once
// The input devices and the choice of the microphone a dictation or a meeting opens: the user's
// device, else the built-in microphone when preferred and the lid is open, else the system default,
// else the first device that is not virtual.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_input.hpp"
#include "settings/audio.hpp"

namespace vorbellix::audio {

enum class TransportKind : std::uint8_t { BuiltIn = 0, Bluetooth = 1, Usb = 2, Continuity = 3, Virtual = 4, Other = 5 };

// "built_in", "bluetooth", "usb", "continuity", "virtual", "other": what the web front end is sent.
std::string_view transport_name(TransportKind kind);
// "BuiltIn", "Bluetooth", "Usb", "Continuity", "Virtual", "Other": the log's form.
std::string_view transport_label(TransportKind kind);
// The kind of a four-character transport code; Other for an unknown or unreadable one.
TransportKind transport_from_code(std::optional<std::uint32_t> code);

struct InputDevice {
  std::string uid;
  std::string name;
  bool is_default = false;
  TransportKind transport = TransportKind::Other;
  bool operator==(const InputDevice&) const = default;
};

enum class DeviceChoiceReason : std::uint8_t {
  Explicit = 0,         // the user's device is connected and was taken
  BuiltIn = 1,          // no device chosen; the built-in microphone was preferred
  SystemDefault = 2,    // no device chosen; the system default input was taken
  FirstAvailable = 3,   // nothing else applied; the first device that is not virtual
  ExplicitMissing = 4,  // the user's device is not connected; the built-in or default one instead
};
// "explicit", "built_in", "system_default", "first_available", "explicit_missing".
std::string_view choice_reason_name(DeviceChoiceReason reason);

struct ChosenInputDevice {
  std::string id;  // "coreaudio:<uid>"
  std::string name;
  DeviceChoiceReason reason = DeviceChoiceReason::Explicit;
  TransportKind transport = TransportKind::Other;
  bool operator==(const ChosenInputDevice&) const = default;
};

// The devices with input streams and a readable uid, in the layer's order; empty when the device
// list cannot be read. A device whose name cannot be read is named by its object id in decimal.
std::vector<InputDevice> enumerate_input_devices(platform::AudioInput& input);
// The listing step: the next device at or after `index` that has input; advances `index` past it.
std::optional<InputDevice> next_input_device(const std::vector<platform::AudioDevice>& devices, std::size_t& index,
                                             std::optional<std::uint32_t> default_device);

// The transport of the device whose uid equals the text after the first colon (the whole text
// without one), byte for byte; Other when none does.
TransportKind device_transport_by_id(platform::AudioInput& input, std::string_view id);

// None when no device qualifies (the caller then opens the system default).
std::optional<ChosenInputDevice> choose_input_device(platform::AudioInput& input, const settings::Audio& audio);

}  // namespace vorbellix::audio
