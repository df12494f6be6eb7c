/*
 * Turns the platform's list of audio devices into input devices with a uid, a name and a
 * transport, and picks the one to record from. Devices without input or without a uid are dropped
 * first, so the choice and the transport lookup work on the same filtered list in the platform's
 * order. The choice goes through explicit, built-in, default and first available devices, and
 * records why it ended where it did. Nothing is cached, so each call asks the platform again.
 */
#include "audio/input_devices.hpp"

#include <array>
#include <utility>

#include "audio/capture_stream.hpp"

namespace vorbellix::audio {

namespace {

using platform::fourcc;

struct TransportRow {
  std::string_view name;
  std::string_view label;
};
// Indexed by the numeric value of TransportKind, so the rows must follow the order of that enum;
// an index past the end throws.
constexpr std::array<TransportRow, 6> kTransports{{{"built_in", "BuiltIn"},
                                                   {"bluetooth", "Bluetooth"},
                                                   {"usb", "Usb"},
                                                   {"continuity", "Continuity"},
                                                   {"virtual", "Virtual"},
                                                   {"other", "Other"}}};

// Several codes may share one kind; a code that is not listed becomes Other.
constexpr std::array<std::pair<std::uint32_t, TransportKind>, 8> kTransportCodes{{
    {fourcc("bltn"), TransportKind::BuiltIn},
    {fourcc("blue"), TransportKind::Bluetooth},
    {fourcc("blea"), TransportKind::Bluetooth},
    {fourcc("usb "), TransportKind::Usb},
    {fourcc("ccwd"), TransportKind::Continuity},
    {fourcc("ccwl"), TransportKind::Continuity},
    {fourcc("grup"), TransportKind::Virtual},
    {fourcc("virt"), TransportKind::Virtual},
}};

// Indexed by the numeric value of DeviceChoiceReason, so the order must follow that enum.
constexpr std::array<std::string_view, 5> kReasons{"explicit", "built_in", "system_default", "first_available",
                                                   "explicit_missing"};

}  // namespace

std::string_view transport_name(TransportKind kind) { return kTransports.at(static_cast<std::size_t>(kind)).name; }
std::string_view transport_label(TransportKind kind) { return kTransports.at(static_cast<std::size_t>(kind)).label; }
std::string_view choice_reason_name(DeviceChoiceReason reason) { return kReasons.at(static_cast<std::size_t>(reason)); }

TransportKind transport_from_code(std::optional<std::uint32_t> code) {
  if (!code) return TransportKind::Other;
  for (const auto& [c, kind] : kTransportCodes) {
    if (c == *code) return kind;
  }
  return TransportKind::Other;
}

// The index is the caller's cursor: it moves past skipped devices too, so the next call resumes
// after the last device returned. A device without a name is shown by its object id.
std::optional<InputDevice> next_input_device(const std::vector<platform::AudioDevice>& devices, std::size_t& index,
                                             std::optional<std::uint32_t> default_device) {
  while (index < devices.size()) {
    const platform::AudioDevice& d = devices[index++];
    if (!d.has_input || !d.uid) continue;
    return InputDevice{*d.uid, d.name ? *d.name : std::to_string(d.object_id),
                       default_device && *default_device == d.object_id, transport_from_code(d.transport)};
  }
  return std::nullopt;
}

std::vector<InputDevice> enumerate_input_devices(platform::AudioInput& input) {
  auto devices = input.devices();
  if (!devices || devices->empty()) return {};
  std::optional<std::uint32_t> default_device;
  // A failed query for the default is not fatal: the devices are still listed, with none marked as
  // default.
  if (auto d = input.default_input()) default_device = *d;
  std::vector<InputDevice> out;
  std::size_t index = 0;
  while (auto next = next_input_device(*devices, index, default_device)) out.push_back(std::move(*next));
  return out;
}

TransportKind device_transport_by_id(platform::AudioInput& input, std::string_view id) {
  const auto colon = id.find(':');
  // Cuts at the first colon only, so "a:b:c" looks up "b:c", and an id without a colon is taken
  // whole.
  const std::string_view uid = colon == std::string_view::npos ? id : id.substr(colon + 1);
  for (const auto& d : enumerate_input_devices(input)) {
    if (d.uid == uid) return d.transport;
  }
  return TransportKind::Other;
}

std::optional<ChosenInputDevice> choose_input_device(platform::AudioInput& input, const settings::Audio& audio) {
  const bool lid_closed = input.lid_closed();
  const auto devices = enumerate_input_devices(input);
  const bool chosen = audio.input_device.has_value();
  const auto pick = [](const InputDevice& d, DeviceChoiceReason reason, TransportKind transport) {
    return ChosenInputDevice{device_id_for(d.uid), d.name, reason, transport};
  };

  // An explicit choice wins over the lid state and the built-in preference, and may be a virtual
  // device.
  if (chosen) {
    for (const auto& d : devices) {
      if (device_id_for(d.uid) == *audio.input_device) return pick(d, DeviceChoiceReason::Explicit, d.transport);
    }
  }
  // Reached with a choice only when that device is not in the list, so the reason then reports it
  // as missing.
  const auto fallback = chosen ? DeviceChoiceReason::ExplicitMissing : DeviceChoiceReason::BuiltIn;
  // A closed lid skips this preference only; the built-in microphone can still be picked below as
  // default or first available.
  if (audio.prefer_built_in_mic && !lid_closed) {
    for (const auto& d : devices) {
      if (d.transport == TransportKind::BuiltIn) return pick(d, fallback, TransportKind::BuiltIn);
    }
  }
  for (const auto& d : devices) {
    if (d.is_default) {
      return pick(d, chosen ? DeviceChoiceReason::ExplicitMissing : DeviceChoiceReason::SystemDefault, d.transport);
    }
  }
  for (const auto& d : devices) {
    // Virtual devices are passed over here, so one is used only when chosen explicitly or set as
    // the system default. The reason is FirstAvailable even if an explicit choice was missing.
    if (d.transport != TransportKind::Virtual) return pick(d, DeviceChoiceReason::FirstAvailable, d.transport);
  }
  return std::nullopt;
}

}  // namespace vorbellix::audio
