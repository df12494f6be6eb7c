#pragma once
// The sync commands of the web front end and the account's tasks for sync. Every command failure
// is a SyncCommandError, answered as {"code","message"}; a command that finds no engine answers
// as if sync were off (status commands) or fails (the others).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_dialogs.hpp"
#include "platform/shell.hpp"
#include "sync/engine/engine.hpp"

namespace vorbellix::sync::commands {

enum class SyncCommandError : std::uint8_t {
  SignedOut, WeakPassphrase, NoRecoveryCode, JoinRequired, NotOn, WrongSecret, InvalidRecoveryCode, AlreadyOn,
  Offline, Server, RateLimited, Revoked, Keychain, Local,
};

std::string_view error_code(SyncCommandError e);
std::string_view error_message(SyncCommandError e);
// {"code":…,"message":…}, compact.
std::string error_json(SyncCommandError e);
SyncCommandError from_transport(const transport::SyncTransportError& e);

template <class T>
using Answer = std::expected<T, SyncCommandError>;
using EnginePtr = std::shared_ptr<engine::Engine>;

// The engine of the slot registered with the shell; none before the set-up step made it.
EnginePtr engine_of(platform::Shell& app);

SyncStatus sync_status(const EnginePtr& engine);
SyncStatus sync_now(const EnginePtr& engine);
[[nodiscard]] Answer<SyncStatus> sync_disable(const EnginePtr& engine, bool erase);
[[nodiscard]] Answer<bool> sync_account_has_sync(const EnginePtr& engine);
[[nodiscard]] Answer<std::string> sync_recovery_code(const EnginePtr& engine);
[[nodiscard]] Answer<SyncStatus> sync_enable(const EnginePtr& engine, const std::string& passphrase);
[[nodiscard]] Answer<SyncStatus> sync_join(const EnginePtr& engine, const std::optional<std::string>& passphrase,
                                           const std::optional<std::string>& recovery_code);

// Brings sync in line with the account after a sign-in, a refresh, a sign-out or a profile change.
void align_with_account(engine::Engine& engine);
// Stops sync after this device's account session ended; the key stays for the next sign-in.
void stop_after_sign_out(engine::Engine& engine);
// The sync part of the sign-out command: closes the store, removes the key, sets the status.
void sign_out_sync(engine::Engine& engine);

// Spawns align_with_account when the engine exists; returns at once.
void spawn_account_sync(platform::Shell& app);

// The recovery kit's file name from the page's suggestion: "/", ":", "\\" and control characters
// dropped, white space trimmed, one trailing ".pdf" cut, "Vorbellix" when nothing is left, ".pdf" added.
std::string recovery_pdf_name(std::string_view suggested);
// A PDF counts as written once it is whole: its header, and its end-of-file mark near its end.
bool is_whole_pdf(const std::filesystem::path& path);
// Asks where to save the recovery kit, prints the window's page there and waits until the print
// has ended and the file is a whole PDF: true when written, false when the dialog was cancelled.
[[nodiscard]] Answer<bool> sync_print_recovery(platform::Shell& app, platform::FileDialogs& dialogs, std::string_view window,
                                               std::string_view pdf_name,
                                               std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace vorbellix::sync::commands
