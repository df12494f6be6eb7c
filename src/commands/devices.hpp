#pragma once
// The permission and input-device commands of the web front end: the permissions dictation needs,
// the sound settings, the microphones with the one a dictation would open and why, the hotkey
// listener's start on request, and what the meeting notetaker can do on this computer. All seven
// run on the thread that delivered the call and change no setting.
//
// Device ids are the audio layer's text ids ("coreaudio:<uid>", audio/capture_stream.hpp), so the
// id a page lists is the id the settings store and the capture opens.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/access.hpp"
#include "core/error.hpp"
#include "core/guarded.hpp"
#include "core/json_fwd.hpp"
#include "permissions/probe.hpp"
#include "platform/audio_input.hpp"
#include "platform/shell.hpp"
#include "settings/settings.hpp"

namespace vorbellix::commands::device_commands {

using platform::PageAnswer;

// The sound settings programs, in the order they are tried: the first one installed is started.
struct SettingsProgram {
  std::vector<std::string> argv;
};
extern const std::vector<SettingsProgram> kSoundSettingsPrograms;

inline constexpr std::string_view kNoSoundSettingsText =
    "No sound settings program is installed — install pavucontrol to choose the microphone";

struct Services {
  std::shared_ptr<permissions::PermissionProbe> probe;
  // The audio layer's devices; none: no sound server was reached.
  std::shared_ptr<platform::AudioInput> input;
  core::Guarded<settings::Settings>& settings;
  // Starts the hotkey listener (on the main thread); true when one is in service afterwards.
  std::function<bool()> start_listener = {};
  // Starts a program without waiting for it; the error says why it could not start.
  std::function<core::Status(const std::vector<std::string>& argv)> launch = {};
  // The folders searched for the sound settings programs (PATH's when empty).
  std::vector<std::filesystem::path> search_path = {};
  // The running meeting's state and the detected call, as their owners write them; none when there is none.
  std::function<std::optional<core::json::OrderedJson>()> active_meeting = {};
  std::function<std::optional<core::json::OrderedJson>()> detected_call = {};
  std::function<calendar::AccessState()> calendar_access = {};
};

// "not_determined", "restricted", "denied", "granted", "write_only".
std::string_view calendar_access_name(calendar::AccessState state);

// Whether a system of this version (as "14.6" or "15") can record another application's sound:
// from 14.6 on. A major part that is no number counts as 0.
bool version_supports_system_audio(std::string_view version);

// Whether the sound server offers the sound of its outputs to record (a monitor source: a
// device listed without input of its own).
bool server_has_monitor(platform::AudioInput& input);

// The first program of the list installed in one of the folders: its argv with the full path first.
std::optional<std::vector<std::string>> first_installed(std::span<const SettingsProgram> programs,
                                                        const std::vector<std::filesystem::path>& folders);
// PATH's folders.
std::vector<std::filesystem::path> path_folders();

// Starts the program without waiting, through the shell-free spawn of GLib (the child is reaped by it).
[[nodiscard]] core::Status spawn_detached(const std::vector<std::string>& argv);

using Body = PageAnswer (*)(Services&, const core::json::Json& args);
struct Named {
  std::string_view name;
  Body body;
};
// check_permissions, list_input_devices, input_device_choice, request_microphone,
// open_microphone_settings, request_accessibility, notetaker_state.
std::span<const Named> device_commands();

[[nodiscard]] PageAnswer check_permissions(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer list_input_devices(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer input_device_choice(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer request_microphone(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer open_microphone_settings(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer request_accessibility(Services& svc, const core::json::Json& args);
[[nodiscard]] PageAnswer notetaker_state(Services& svc, const core::json::Json& args);

}  // namespace vorbellix::commands::device_commands
