#pragma once
// Desktop sign-in by device code: the start (device facts, POST /device/start, the pending
// record, the browser), the poll task with its back-off and outcomes, and the adoption of an
// approved session into the right profile.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "account/api.hpp"
#include "account/state.hpp"
#include "core/json_fwd.hpp"

namespace vorbellix::platform {
class Shell;
}

namespace vorbellix::account {
struct Runtime;
}

namespace vorbellix::account::device_flow {

inline constexpr std::string_view kTarget = "vorbellix_lib::account::device_flow";
inline constexpr std::string_view kSignInEndedEvent = "account://sign-in-ended";
// The secret-store item that holds the pending sign-in's device code.
inline constexpr std::string_view kDeviceCodeItem = "account.device_code";

// The device facts of the start's body, in order.
struct DeviceFacts {
  std::string device_name;
  std::string os_version;
  std::string app_version;
  std::string fingerprint;
};
DeviceFacts device_facts(Runtime& rt, platform::Shell& app);
std::string fingerprint(std::string_view machine_id);
core::json::OrderedJson device_body(const DeviceFacts& facts);

// The answer of POST /device/start.
struct DeviceCode {
  std::string device_code;
  std::string user_code;
  std::string verification_url;
  std::int64_t expires_in = 0;
  std::uint64_t interval = 0;
};
[[nodiscard]] std::expected<DeviceCode, std::string> read_device_code(const core::json::Json& v);
// The verification address of an added account: switch=1 joined to the query.
std::string with_switch(const std::string& url);
// Only an absolute https address (http on loopback) is opened in the browser.
bool openable(std::string_view url);

[[nodiscard]] api::ApiResult<SigningIn> start(Runtime& rt, platform::Shell& app, bool adding);
core::json::OrderedJson signing_in_json(const SigningIn& s);

std::filesystem::path pending_path();
// The file's text: every field but the device code.
std::string write_pending_text(const Pending& p);
bool write_pending(const Runtime& rt, const Pending& p);
// The record while it is still good (its device code from the secret store), else nothing.
std::optional<Pending> read_pending(Runtime& rt);
void remove_pending_file(const Runtime& rt);
void open_browser(Runtime& rt, const std::string& url);
void set_signing_in(AccountState& s, const Pending& p);
void begin_polling(Runtime& rt, platform::Shell& app, const Pending& pending);

// How an attempt ended.
struct SignInOutcome {
  enum class Kind { Approved, Denied, Expired, Cancelled, Failed, Limit, DeviceAccounts };
  Kind kind = Kind::Failed;
  std::uint32_t limit = 0;  // DeviceAccounts
  std::string payload() const;
  std::string_view name() const;
};

// GET /device/poll answers.
struct Poll {
  enum class Status { Pending, Denied, Approved };
  Status status = Status::Pending;
  std::string access_token;
  std::string refresh_token;
  std::optional<ApiUser> user;
};
[[nodiscard]] api::ApiResult<Poll> read_poll_answer(const api::ApiResult<net::Response>& outcome);

void poll(Runtime& rt, platform::Shell& app, const Pending& pending, std::uint64_t generation);
void finish_sign_in(Runtime& rt, platform::Shell& app, SignInOutcome outcome);
void emit_sign_in_ended(platform::Shell& app, const SignInOutcome& outcome);
// Cancels the attempt under way (the `account_cancel_sign_in` command).
void cancel_sign_in(Runtime& rt, platform::Shell& app);
void adopt_sign_in(Runtime& rt, platform::Shell& app, const Poll& approved);
void spawn_sign_in_refresh(Runtime& rt, platform::Shell& app);

}  // namespace vorbellix::account::device_flow
