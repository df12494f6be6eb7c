#pragma once
// The fixed set of the web front end's commands: 232 snake_case names of 8 to 32 bytes (none of
// 25, 30 or 31), each run directly on the calling thread or spawned as a task, each owned by one
// area of the program. The table is ordered by name length, then by name, so that a lookup looks
// only at the names of the caller's length.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace vorbellix::commands {

enum class Run { Direct, Spawned };

// The area whose code holds a command's body.
enum class Area {
  Settings, Permissions, Shortcuts, SpeechModels, LanguageRouting, Transforms, Applications, AccountPage,
  BarPlacement, MainWindow, Updater, Feedback, SettingsStore, AccountSession, History, SpeechRecognition,
  Pipeline, Dictionary, LanguageModels, Meetings, MeetingSession, MeetingNotes, MeetingImport, Calendars,
  AccountProfile, Sync,
};

struct CommandSpec {
  std::string_view name;
  Run run;
  Area area;
};

inline constexpr std::size_t kCommandCount = 232;
inline constexpr std::size_t kShortestName = 8;
inline constexpr std::size_t kLongestName = 32;

std::span<const CommandSpec, kCommandCount> command_table();

// The table index of the name, matched byte for byte on the whole name; none for any other text.
// Allocates nothing and compares no bytes for a length that no name has.
std::optional<std::size_t> find_command(std::string_view name) noexcept;

std::string_view area_name(Area area);

}  // namespace vorbellix::commands
