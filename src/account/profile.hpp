#pragma once
// The signed-in account's own records at the account service: the display name, e-mail news,
// deletion and its undoing, the data export, a refresh, the signed-in devices and the weekly usage
// history; and the profile switch and removal commands. Each body gives the JSON answer or the
// rejection text: the {"code", "message"} object as text for the account record commands, the
// request error's plain sentence for the two device commands.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/command_errors.hpp"
#include "account/api.hpp"
#include "account/commands.hpp"
#include "account/state.hpp"
#include "core/json.hpp"
#include "net/http.hpp"

namespace vorbellix::platform {
class Shell;
class FileDialogs;
}  // namespace vorbellix::platform

namespace vorbellix::account {

struct Deletion {
  std::optional<std::string> delete_at;
};

struct Device {
  std::string id;
  std::string name;
  std::optional<std::string> platform;
  std::optional<std::string> os_version;
  std::optional<std::string> app_version;
  std::optional<std::string> created_at;
  std::optional<std::string> last_seen_at;
  bool current = false;
  bool operator==(const Device&) const = default;
};

struct HistoryWeek {
  std::string week_start;
  std::uint64_t words = 0;
  std::uint64_t meetings = 0;
};

struct UsageHistory {
  std::string week_start;
  std::string week_reset_at;
  std::uint64_t words = 0;
  std::uint64_t meetings = 0;
  std::vector<HistoryWeek> history_weeks;
};

namespace api {
[[nodiscard]] ApiResult<ApiUser> read_user_response(const net::Response& r);
[[nodiscard]] ApiResult<Deletion> read_deletion_response(const net::Response& r);
// A {"devices": [...]} object or a bare array of devices.
[[nodiscard]] ApiResult<std::vector<Device>> read_device_list_response(const net::Response& r);
// The account's devices as the service lists them (GET "/me/devices").
[[nodiscard]] ApiResult<std::vector<Device>> fetch_device_list(const AccountClient& client);
[[nodiscard]] ApiResult<UsageHistory> read_usage_history_response(const net::Response& r);
}  // namespace api

core::json::OrderedJson write_devices(const std::vector<Device>& devices);
core::json::OrderedJson write_usage_history(const UsageHistory& h);

}  // namespace vorbellix::account

namespace vorbellix::account::commands {

// The guard of the record commands: the held user's e-mail, or `disabled` / `signed_out`.
[[nodiscard]] std::expected<std::string, AccountCommandError> signed_in_email(Runtime& rt);
void apply_deletion(Runtime& rt, platform::Shell& app, const Deletion& deletion);
Answer view_response(const core::json::OrderedJson& view);

[[nodiscard]] Answer account_update_profile(Runtime& rt, platform::Shell& app, const core::json::Json& args);
[[nodiscard]] Answer account_set_email_news(Runtime& rt, platform::Shell& app, const core::json::Json& args);
[[nodiscard]] Answer account_delete(Runtime& rt, platform::Shell& app, const core::json::Json& args);
[[nodiscard]] Answer account_undelete(Runtime& rt, platform::Shell& app);
[[nodiscard]] Answer account_export(Runtime& rt, platform::Shell& app);
[[nodiscard]] Answer account_refresh(Runtime& rt, platform::Shell& app);
[[nodiscard]] Answer account_devices(Runtime& rt, platform::Shell& app);
[[nodiscard]] Answer account_revoke_device(Runtime& rt, platform::Shell& app, const core::json::Json& args);
[[nodiscard]] Answer account_usage_week(Runtime& rt, platform::Shell& app);
[[nodiscard]] Answer account_pick_avatar(Runtime& rt, platform::Shell& app, platform::FileDialogs* dialogs);
[[nodiscard]] Answer profiles_switch(Runtime& rt, platform::Shell& app, const core::json::Json& args);
[[nodiscard]] Answer profiles_remove(Runtime& rt, platform::Shell& app, const core::json::Json& args);

}  // namespace vorbellix::account::commands
