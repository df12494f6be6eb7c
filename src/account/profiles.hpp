#pragma once
// Account profiles: the profiles index (profiles.json in the root folder), each profile's data
// folder, the profile the process runs as, and the conversion of older layouts that main runs
// before the command line is read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace vorbellix::account {
struct Runtime;
}

namespace vorbellix::account::profiles {

namespace fs = std::filesystem;
using core::json::OrderedJson;

inline constexpr std::uint32_t kMaxProfiles = 5;

// The Application Support folder ($XDG_DATA_HOME on Linux).
fs::path app_support_dir();
// app_support_dir() / "com.brindlet.vorbellix"
fs::path root_dir();

// 1 to 64 bytes of A-Z a-z 0-9 . _ -, not starting with ".".
bool valid_folder_name(std::string_view s);

enum class ProfileState { SignedIn, SignedOut };

struct Profile {
  std::string id;
  std::optional<std::string> user_id;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> avatar_url;
  ProfileState state = ProfileState::SignedOut;
  std::string added_at;
  // Other keys, ordered by key, values as read.
  core::json::Json extra = core::json::Json::object();

  bool removing() const;
  bool operator==(const Profile&) const = default;
};

struct ProfilesIndex {
  std::uint32_t version = 1;
  std::string active;
  std::vector<Profile> profiles;
  core::json::Json extra = core::json::Json::object();
  bool operator==(const ProfilesIndex&) const = default;
};

struct RunningProfile {
  std::string id;
  fs::path dir;
  bool scoped = false;
};

struct ProfileError {
  enum class Code { NotFound, Limit, Last, Io, Busy, Disabled, Offline };
  Code code;
  std::string detail;  // the id (NotFound) or the file error's text (Io)

  std::string code_text() const;
  std::string message() const;
};

// The profile this process runs as is the one the launch resolved; its account runtime holds it.
// Resolves from the files as they are now; the launch calls it once, after the data-folder steps.
RunningProfile resolve_running_profile();

const Profile* find_active(const ProfilesIndex& index);
fs::path profile_dir(const fs::path& root, const Profile& entry);
std::optional<std::string> legacy_dir_name(const core::json::Json& extra);
fs::path profile_dir_by_id(const fs::path& root, const std::vector<Profile>& entries, const std::string& id);

std::optional<ProfilesIndex> parse_index_file(const fs::path& folder);
[[nodiscard]] std::expected<Profile*, ProfileError> find_profile(std::vector<Profile>& entries, const std::string& id);
[[nodiscard]] std::expected<void, ProfileError> write_index(const fs::path& folder, const ProfilesIndex& index);
std::string index_text(const ProfilesIndex& index);
ProfileError io_error(const std::string& text);

// `index_lock` is the one every read-modify-write of profiles.json in this process holds (the
// account runtime's `profiles_lock`).
[[nodiscard]] std::expected<Profile, ProfileError> mark_profile_signed_out(std::mutex& index_lock,
                                                                          const std::string& id);
// The running profile's id while profiles.json still lists it.
std::optional<std::string> take_running_profile(const Runtime& rt);

std::vector<Profile> load_index_at(const fs::path& folder);
std::vector<Profile> read_index();
// The running profile's entry in profiles.json.
std::optional<Profile> current_profile(const Runtime& rt);

struct ProfilesView {
  std::string active;
  std::vector<std::pair<Profile, bool>> profiles;  // entry, is the running profile
  std::uint32_t max = kMaxProfiles;
};
ProfilesView list_profiles(const Runtime& rt);
std::string write_profiles_view(const ProfilesView& view);

// The signed-in user as the account service describes it.
struct ApiUser {
  std::string id = {};
  std::string email = {};
  std::optional<std::string> name = {};
  std::optional<std::string> avatar_url = {};
  std::vector<std::string> providers = {};
  std::optional<std::string> delete_at = {};
  std::optional<std::string> locale = {};
  std::optional<std::string> tz = {};
  std::optional<std::string> role = {};
  bool email_news = false;
  bool operator==(const ApiUser&) const = default;
};
// A user record from JSON: "id" and "email" texts required; the optional members may be null.
[[nodiscard]] std::expected<ApiUser, std::string> read_api_user(const core::json::Json& v);
core::json::OrderedJson write_api_user(const ApiUser& u);
void apply_user(Profile& entry, const ApiUser& user);
// Writes account.user_id and account.email into folder/settings.json, keeping everything else.
[[nodiscard]] std::expected<void, std::string> write_account_settings(const fs::path& folder, const std::string& user_id,
                                                                      const std::string& email);
// Refuses anything but a regular file of at most `max_bytes`.
[[nodiscard]] std::expected<core::json::Json, std::string> read_json_file(const fs::path& path, std::size_t max_bytes);
[[nodiscard]] std::expected<void, std::string> write_json_pretty(const fs::path& path, const core::json::Json& value);
// The UTC time on `clock`, whole seconds, suffix Z.
std::string now_rfc3339(const core::Clock& clock);

// What the conversion of older layouts did.
struct Migration {
  bool created_index = false;
  std::uint32_t moved_dirs = 0;
  std::uint32_t failed_dirs = 0;
  std::uint32_t removed_dirs = 0;
  bool operator==(const Migration&) const = default;
};

std::vector<std::string> list_account_dirs(const fs::path& root);
Profile profile_from_account_dir(const fs::path& root, const std::string& name, bool is_active,
                                 const core::Clock& clock);
// Brings older layouts into profiles.json and per-profile folders; problems go to standard error.
// New entries are dated by `clock`. It runs before the launch, under the data-folder steps' file
// lock, while nothing else in the process reads or writes the index.
std::optional<Migration> migrate_before_launch(const fs::path& root, const core::Clock& clock);

}  // namespace vorbellix::account::profiles

namespace vorbellix::account {
std::string fmt_profile_error(const profiles::ProfileError& e);
}
namespace vorbellix::account::commands {
core::json::OrderedJson profile_error_json(const profiles::ProfileError& e);
// The same, as the text a page command fails with.
std::string profile_error_text(const profiles::ProfileError& e);
}
