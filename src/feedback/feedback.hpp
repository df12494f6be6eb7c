#pragma once
// The feedback form's command: the user's kind, message, optional reply address and image, a few
// facts about this computer and the program, and, when asked for, an excerpt of the program's own
// log with personal data taken out, posted to the account service's "/feedback". A signed-in
// user's feedback carries the account's bearer token; anyone else's goes without one.
//
// Log text leaves this computer only here, and only lines of the program's own log targets after
// redaction: home folders, e-mail addresses, tokens and keys, query strings and long quoted values.
#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/api.hpp"
#include "account/command_errors.hpp"
#include "core/json.hpp"

namespace vorbellix::feedback {

namespace fs = std::filesystem;

inline constexpr std::string_view kTarget = "vorbellix_lib::feedback";
// The target the signed-update facility logs its download and verification under.
inline constexpr std::string_view kUpdaterFacilityTarget = "vorbellix_shell::updater";

inline constexpr std::array<std::string_view, 15> LOG_TARGETS{
    "vorbellix_lib::account", "vorbellix_lib::audio",  "vorbellix_lib::commands", "vorbellix_lib::hotkey",
    "vorbellix_lib::hud",     "vorbellix_lib::llm",    "vorbellix_lib::models",   "vorbellix_lib::permissions",
    "vorbellix_lib::pipeline", "vorbellix_lib::settings", "vorbellix_lib::stt",   "vorbellix_lib::sync",
    "vorbellix_lib::tray",    "vorbellix_lib::update", kUpdaterFacilityTarget,
};

inline constexpr std::size_t kLogReadBytes = 2'097'152;
inline constexpr std::size_t kMaxExcerptLines = 1'500;
inline constexpr std::size_t kMaxExcerptBytes = 204'800;
inline constexpr std::size_t kMaxLineChars = 400;
inline constexpr std::size_t kLongValueChars = 61;
inline constexpr std::size_t kMaxMessageChars = 5'000;
inline constexpr std::size_t kMaxImageDataChars = 6'990'508;
inline constexpr std::size_t kMaxImageNameUnits = 128;

enum class FeedbackKind { Bug, Idea, Question, Other };
std::string_view kind_text(FeedbackKind k);         // "bug", ...
std::string_view kind_member_name(FeedbackKind k);  // "Bug", ...

struct Image {
  std::string data;
  std::optional<std::string> name;
};

struct Input {
  FeedbackKind kind = FeedbackKind::Other;
  std::string message;
  std::optional<std::string> email;
  bool attach_log = false;
  std::optional<Image> image;
};

// The "input" value: an object (unknown keys ignored) or an array of four or five elements.
[[nodiscard]] std::expected<Input, std::string> read_input(const core::json::Json& value);

// One log line redacted, or none when it must not leave this computer.
std::optional<std::string> redact_log(std::string_view line, const std::optional<std::string>& home);
// The lines of `text` that may leave, redacted, capped in count and bytes, joined by line feeds.
std::string log_excerpt(std::string_view text, const std::optional<std::string>& home);
// The excerpt of the newest ".log" file in the folder (its last 2 MiB); none without one.
std::optional<std::string> read_log_excerpt(const fs::path& folder, const std::optional<std::string>& home);

// The facts about this computer and the program that go with every feedback.
struct Facts {
  std::string app_version;
  std::string os_version;  // "" when unknown
  std::string device;
  std::string locale;
};

// PRETTY_NAME of os-release (else NAME and VERSION_ID), "" when none.
std::string os_version_from(const fs::path& os_release = "/etc/os-release");
// The DMI product name, trimmed; "PC" when none.
std::string device_from(const fs::path& product_name = "/sys/class/dmi/id/product_name");

// The body posted: kind, message, email, platform, app_version, os_version, device, locale,
// diagnostics, image, the optional ones left out when empty.
core::json::OrderedJson feedback_body(const Input& validated, const Facts& facts, const std::optional<std::string>& diagnostics);

// The input's checks in order; the input as sent (trimmed, empty parts dropped, the name cut).
[[nodiscard]] std::expected<Input, account::commands::AccountCommandError> validate(Input input);

struct Services {
  std::optional<fs::path> log_folder;
  std::optional<std::string> home;
  std::function<Facts()> facts;
  account::api::AccountClient client;
  std::function<bool()> signed_in;
};

// The command's body: null, or the {"code", "message"} error.
[[nodiscard]] std::expected<void, account::commands::AccountCommandError> send_feedback(const Services& services, Input input);

}  // namespace vorbellix::feedback
