/*
 * Answers the page's questions about permissions, microphones and the notetaker, and starts a
 * sound settings program on request. The commands sit in one table and share a Services value
 * whose pointers and callbacks may be empty; they check these before use and fall back to null,
 * false or an error text. Devices are read from the audio layer on each call, so nothing is cached
 * here. Opening the settings takes two steps: find an installed program in the folders, then spawn
 * it by its full path.
 */
#include "commands/devices.hpp"

#include <glib.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "audio/capture_stream.hpp"
#include "audio/input_devices.hpp"
#include "commands/dispatcher.hpp"
#include "core/json.hpp"
#include "settings/running.hpp"
#include "text/white_space.hpp"

namespace vorbellix::commands::device_commands {

namespace {

using core::json::Json;
using core::json::OrderedJson;

// Indexed by the numeric value of calendar::AccessState, so the order here must follow the enum's.
constexpr std::array<std::string_view, 5> kCalendarAccessNames{"not_determined", "restricted", "denied", "granted",
                                                               "write_only"};

// The dispatch table behind device_commands(), which hands out a span over it; the array's static
// lifetime keeps that span valid.
constexpr std::array kDeviceCommands{
    Named{"check_permissions", check_permissions},
    Named{"list_input_devices", list_input_devices},
    Named{"input_device_choice", input_device_choice},
    Named{"request_microphone", request_microphone},
    Named{"open_microphone_settings", open_microphone_settings},
    Named{"request_accessibility", request_accessibility},
    Named{"notetaker_state", notetaker_state},
};

// Without a probe the result is a default-constructed state. With one, the third value is fixed to
// false and no probe call stands behind it.
permissions::PermissionState read_permissions(permissions::PermissionProbe* probe) {
  if (!probe) return {};
  return permissions::PermissionState{probe->microphone_granted(), probe->accessibility_trusted(), false};
}

// A version part as an unsigned 32-bit decimal number that may start with "+".
std::optional<std::uint32_t> version_number(std::string_view part) {
  // from_chars accepts no plus sign, so one is removed first; a second one, as in "++5", still
  // fails.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  // The whole part must be digits: "6b" stops before the end and gives nothing, as does a number
  // too large for 32 bits.
  if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return n;
}

// A missing reader and a reader that finds nothing both become JSON null, so the page sees one
// form for "none".
OrderedJson optional_object(const std::function<std::optional<OrderedJson>()>& read) {
  if (!read) return OrderedJson(nullptr);
  auto v = read();
  return v ? *std::move(v) : OrderedJson(nullptr);
}

}  // namespace

const std::vector<SettingsProgram> kSoundSettingsPrograms{
    {{"pavucontrol"}},
    {{"gnome-control-center", "sound"}},
};

std::string_view calendar_access_name(calendar::AccessState state) {
  // A value outside the table, including a negative one turned huge by the cast, reads as
  // "not_determined".
  const auto i = static_cast<std::size_t>(state);
  return i < kCalendarAccessNames.size() ? kCalendarAccessNames[i] : kCalendarAccessNames[0];
}

bool version_supports_system_audio(std::string_view version) {
  const std::string_view trimmed = text::trim(version);
  const auto dot = trimmed.find('.');
  // With no dot, find gives npos and substr takes the whole text, so "15" is read as major 15.
  const std::uint32_t major = version_number(trimmed.substr(0, dot)).value_or(0);
  if (major >= 15) return true;
  // A bare "14" has no minor part to prove 14.6, so it counts as too old.
  if (major != 14 || dot == std::string_view::npos) return false;
  std::string_view rest = trimmed.substr(dot + 1);
  // Cuts anything after the minor part: "14.6.1" leaves "6". Parts compare as numbers, so "14.10"
  // passes because 10 is at least 6.
  rest = rest.substr(0, rest.find('.'));
  const auto minor = version_number(rest);
  return minor && *minor >= 6;
}

bool server_has_monitor(platform::AudioInput& input) {
  const auto devices = input.devices();
  // A device list that can't be read counts as having no monitor, so the caller gets no error.
  if (!devices) return false;
  for (const auto& d : *devices) {
    if (!d.has_input) return true;
  }
  return false;
}

std::vector<std::filesystem::path> path_folders() {
  std::vector<std::filesystem::path> out;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view part = rest.substr(0, colon);
    // Empty parts are skipped, so "/usr/bin::/bin" gives two folders and the current directory is
    // not searched.
    if (!part.empty()) out.emplace_back(part);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// Program order outranks folder order: the second program is considered only after the first was
// missing from every folder.
std::optional<std::vector<std::string>> first_installed(std::span<const SettingsProgram> programs,
                                                        const std::vector<std::filesystem::path>& folders) {
  for (const auto& program : programs) {
    if (program.argv.empty()) continue;
    for (const auto& folder : folders) {
      const auto candidate = folder / program.argv.front();
      std::error_code ec;
      // The error_code overload keeps an unreadable or missing folder from throwing; it just
      // counts as not found. The access check after it also demands execute permission for this
      // user.
      if (!std::filesystem::is_regular_file(candidate, ec)) continue;
      if (::access(candidate.c_str(), X_OK) != 0) continue;
      std::vector<std::string> argv = program.argv;
      // The spawn call passes no search-path flag, so the program must be named by its path and
      // not by its bare name.
      argv.front() = candidate.string();
      return argv;
    }
  }
  return std::nullopt;
}

core::Status spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return core::fail("no program to start");
  std::vector<gchar*> args;
  // The pointers borrow from argv's strings, which must stay unchanged until the spawn call
  // returns. GLib wants a non-const array ended by a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<gchar*>(a.c_str()));
  args.push_back(nullptr);
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself; no shell reads the arguments.
  const gboolean ok = g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_STDIN_FROM_DEV_NULL, nullptr, nullptr,
                                    nullptr, &error);
  if (ok) return {};
  std::string text = error && error->message ? error->message : "the program could not be started";
  // On failure the GError belongs to this function; its message is copied into text before it is
  // freed.
  if (error) g_error_free(error);
  return core::fail(fmt::format("could not start {}: {}", argv.front(), text));
}

std::span<const Named> device_commands() { return kDeviceCommands; }

PageAnswer check_permissions(Services& svc, const Json&) {
  return respond_ordered(permissions::permissions_object(read_permissions(svc.probe.get())));
}

PageAnswer list_input_devices(Services& svc, const Json&) {
  // A missing audio layer goes through the same classification as a failed listing, so the page
  // gets one style of error text.
  if (!svc.input) return respond_string(audio::fmt_capture_error(audio::classify_capture_error("no input device")));
  auto devices = svc.input->devices();
  if (!devices) return respond_string(audio::fmt_capture_error(audio::classify_capture_error(devices.error().message())));
  std::optional<std::string> default_id;
  // The default is given as an object id, while pages use uid-based ids, so it is translated
  // through the device list. If it can't be read or has no usable uid, no row is marked default.
  if (auto d = svc.input->default_input()) {
    for (const auto& dev : *devices) {
      if (dev.object_id == *d && dev.has_input && dev.uid) default_id = audio::device_id_for(*dev.uid);
    }
  }
  OrderedJson out = OrderedJson::array();
  for (const auto& dev : *devices) {
    // Only devices with input and a readable uid are microphones the capture can open again.
    if (!dev.has_input || !dev.uid) continue;
    const std::string id = audio::device_id_for(*dev.uid);
    OrderedJson row = OrderedJson::object();
    row["id"] = id;
    row["name"] = dev.name ? *dev.name : id;
    row["is_default"] = default_id && *default_id == id;
    row["transport"] = std::string(audio::transport_name(audio::transport_from_code(dev.transport)));
    out.push_back(std::move(row));
  }
  return respond_ordered(out);
}

PageAnswer input_device_choice(Services& svc, const Json&) {
  // Null covers both a missing audio layer and a choice that found no device; neither is reported
  // as an error.
  if (!svc.input) return respond_null();
  const settings::Settings s = settings::settings_snapshot(svc.settings);
  const auto choice = audio::choose_input_device(*svc.input, s.audio);
  if (!choice) return respond_null();
  OrderedJson out = OrderedJson::object();
  out["id"] = choice->id;
  out["name"] = choice->name;
  out["transport"] = std::string(audio::transport_name(choice->transport));
  out["reason"] = std::string(audio::choice_reason_name(choice->reason));
  return respond_ordered(out);
}

PageAnswer request_microphone(Services& svc, const Json&) {
  // The sound server asks no question of its own: access is what the probe reports now.
  return respond_json(Json(svc.probe && svc.probe->microphone_granted()));
}

PageAnswer open_microphone_settings(Services& svc, const Json&) {
  // A non-empty search_path replaces PATH entirely, and svc.launch likewise replaces the GLib
  // spawn.
  const auto folders = svc.search_path.empty() ? path_folders() : svc.search_path;
  const auto argv = first_installed(kSoundSettingsPrograms, folders);
  if (!argv) return respond_string(std::string(kNoSoundSettingsText));
  const auto started = svc.launch ? svc.launch(*argv) : spawn_detached(*argv);
  if (!started) return respond_string(started.error().message());
  return respond_null();
}

PageAnswer request_accessibility(Services& svc, const Json&) {
  // X11 has no privacy page to send the user to: the prompt (where the system has one) and the
  // listener's start are the whole request.
  if (svc.probe && !svc.probe->accessibility_trusted()) svc.probe->prompt_accessibility_trust();
  // The answer says whether the listener is in service, not whether access was granted; without a
  // start callback it is false.
  return respond_json(Json(svc.start_listener && svc.start_listener()));
}

PageAnswer notetaker_state(Services& svc, const Json&) {
  OrderedJson out = OrderedJson::object();
  out["active"] = optional_object(svc.active_meeting);
  out["call"] = optional_object(svc.detected_call);
  // Without a calendar reader the state is reported as not determined, so the key is present in
  // every answer.
  const auto access = svc.calendar_access ? svc.calendar_access() : calendar::AccessState::NotDetermined;
  out["calendar_access"] = std::string(calendar_access_name(access));
  out["system_audio_supported"] = svc.input ? server_has_monitor(*svc.input) : false;
  return respond_ordered(out);
}

}  // namespace vorbellix::commands::device_commands
