#pragma once
// The history, notes and insights commands of the web front end. Each is a plain function of the
// commands' services and the call's JSON argument object (camelCase keys); it answers the JSON value
// or the message text that the front end shows unchanged. The command layer matches the names
// and runs `export_history_audio` on a task, the others inside its call.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/json_fwd.hpp"
#include "core/time_zone.hpp"
#include "history/db.hpp"
#include "history/insights.hpp"
#include "history/meetings.hpp"
#include "platform/file_dialogs.hpp"
#include "settings/settings.hpp"

namespace vorbellix::history::commands {

inline constexpr std::string_view kLogTarget = "vorbellix_lib::history::commands";
inline constexpr std::string_view kCommandsLogTarget = "vorbellix_lib::commands";

using core::json::Json;
using core::json::OrderedJson;

// A JSON value, or the message text.
using Answer = std::expected<OrderedJson, std::string>;

// Pastes the text into the front application from the main thread. Failures of the paste itself
// are ignored; only a main-thread runner that fails answers its text. The composition root hands
// one in (the application's pastes through inject::paste_on_main); none pastes nothing.
using PasteRunner = std::function<std::expected<void, std::string>(const std::string& text)>;

using SettingsLock = core::Guarded<settings::Settings>;

struct Services {
  HistoryLock& history;
  SettingsLock* settings = nullptr;
  // Saves the tree, records it for sync and announces "settings://changed" (the application's
  // settings hub); called with a snapshot after a change, with the settings lock released.
  std::function<void(const settings::Settings&)> settings_changed{};
  platform::FileDialogs* dialogs = nullptr;
  PasteRunner paste{};
  MeetingStore* meetings = nullptr;
  // The system's display name of an application by its bundle id, for the insights.
  insights::AppNameLookup app_name = insights::desktop_entry_name;
  // The names looked up so far, kept by the application; none: this call looks each id up afresh.
  insights::AppNameCache* app_names = nullptr;
  // The local zone the notes' days, the insights' days and export names are counted in: the
  // application's.
  std::shared_ptr<const core::TimeZone> zone = std::make_shared<core::SystemTimeZone>();
  // The clock the retention, the insights' today and the notes' stamps are read from: the
  // application's.
  std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>();
};

// The settings as they are now; the defaults when the settings lock is poisoned or absent.
settings::Settings settings_snapshot(const Services& svc);

[[nodiscard]] Answer query_history(Services& svc, const Json& args);
[[nodiscard]] Answer delete_history_entry(Services& svc, const Json& args);
[[nodiscard]] Answer clear_history(Services& svc, const Json& args);
[[nodiscard]] Answer purge_history(Services& svc, const Json& args);
[[nodiscard]] Answer history_audio_stats(Services& svc, const Json& args);
[[nodiscard]] Answer clear_history_audio(Services& svc, const Json& args);
[[nodiscard]] Answer paste_last(Services& svc, const Json& args);
[[nodiscard]] Answer export_history_audio(Services& svc, const Json& args);
[[nodiscard]] Answer delete_local_data(Services& svc, const Json& args);

[[nodiscard]] Answer list_notes(Services& svc, const Json& args);
[[nodiscard]] Answer create_note(Services& svc, const Json& args);
[[nodiscard]] Answer save_note(Services& svc, const Json& args);
[[nodiscard]] Answer delete_note(Services& svc, const Json& args);
[[nodiscard]] Answer get_note(Services& svc, const Json& args);

[[nodiscard]] Answer insights(Services& svc, const Json& args);

// The suggested file name of an exported recording: "Vorbellix %Y-%m-%d %H-%M-%S" in the local
// zone (or "Vorbellix dictation" when created_at is no date-time), then ".m4a" for "aac" and
// ".wav" for anything else.
std::string export_file_name(std::string_view created_at, const std::optional<std::string>& audio_format,
                             const core::TimeZone& zone);

using Command = Answer (*)(Services&, const Json&);
// The command of that name, or nullptr.
Command find(std::string_view name);
// Runs the named command; "Command {} not found" for an unknown name.
[[nodiscard]] Answer invoke(Services& svc, std::string_view name, const Json& args);

}  // namespace vorbellix::history::commands
