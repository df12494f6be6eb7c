// The sync commands, bound to the engine of the application's engine slot.
#include "app/internal/commands.hpp"

#include "assets/windows.hpp"
#include "core/args.hpp"
#include "platform/plugins/dialogs.hpp"
#include "platform/shell.hpp"
#include "sync/engine/commands.hpp"

namespace vorbellix::app {

namespace {

using commands::PageAnswer;
using core::json::Json;
namespace sync_cmd = sync::commands;

// Also passed to sync_answer as the success step of the commands that yield a SyncStatus, so
// enabling, joining and disabling answer in the same form as sync_status.
PageAnswer sync_status_answer(const sync::SyncStatus& status) { return commands::respond_text(sync::sync_status_json(status)); }

// Splits a command's result into its two page answers. An error goes out as a string holding the
// text from error_json, and on_value is then not called; a value is handed to on_value, which
// chooses its form.
template <class T, class F>
PageAnswer sync_answer(const sync_cmd::Answer<T>& r, F&& on_value) {
  if (!r) return commands::respond_string(sync_cmd::error_json(r.error()));
  return on_value(*r);
}

// The pointer refers to an object belonging to the plugin, so the caller must not delete it. It is
// null when the shell has no dialog plugin.
platform::FileDialogs* sync_kit_dialogs(platform::Shell& app) {
  auto* plugin = app.plugin<platform::plugins::DialogPlugin>();
  return plugin ? &plugin->dialogs() : nullptr;
}

}  // namespace

void bind_sync(commands::Dispatcher& d) {
  (void)d.register_command("sync_status", [](platform::Shell& app, const Json&) -> PageAnswer {
    // The status comes back directly, with no error branch, so sync_answer is not needed here or
    // in sync_now.
    return sync_status_answer(sync_cmd::sync_status(sync_cmd::engine_of(app)));
  });
  (void)d.register_command("sync_now", [](platform::Shell& app, const Json&) -> PageAnswer {
    return sync_status_answer(sync_cmd::sync_now(sync_cmd::engine_of(app)));
  });
  (void)d.register_command("sync_recovery_code", [](platform::Shell& app, const Json&) -> PageAnswer {
    return sync_answer(sync_cmd::sync_recovery_code(sync_cmd::engine_of(app)), [](const std::string& code) { return commands::respond_json(Json(code)); });
  });
  (void)d.register_command("sync_enable", [](platform::Shell& app, const Json& a) -> PageAnswer {
    auto passphrase = core::args::required_string("sync_enable", a, "passphrase");
    // An argument error is sent as it stands, without error_json, and ends the command before the
    // engine is touched.
    if (!passphrase) return commands::respond_string(passphrase.error());
    return sync_answer(sync_cmd::sync_enable(sync_cmd::engine_of(app), *passphrase), sync_status_answer);
  });
  (void)d.register_command("sync_join", [](platform::Shell& app, const Json& a) -> PageAnswer {
    // Both fields go through the optional reader, so leaving one out is not refused here;
    // sync_join receives the two results and deals with the combination. The passphrase is read
    // first, so if both fields are malformed the page hears only about the passphrase.
    auto passphrase = core::args::optional_string("sync_join", a, "passphrase");
    if (!passphrase) return commands::respond_string(passphrase.error());
    auto code = core::args::optional_string("sync_join", a, "recoveryCode");
    if (!code) return commands::respond_string(code.error());
    return sync_answer(sync_cmd::sync_join(sync_cmd::engine_of(app), *passphrase, *code), sync_status_answer);
  });
  (void)d.register_command("sync_disable", [](platform::Shell& app, const Json& a) -> PageAnswer {
    // The flag is required, so the page has to say explicitly whether to erase; no default is
    // assumed.
    auto erase = core::args::required_bool("sync_disable", a, "erase");
    if (!erase) return commands::respond_string(erase.error());
    return sync_answer(sync_cmd::sync_disable(sync_cmd::engine_of(app), *erase), sync_status_answer);
  });
  (void)d.register_command("sync_print_recovery", [](platform::Shell& app, const Json& a) -> PageAnswer {
    auto name = core::args::required_string("sync_print_recovery", a, "pdfName");
    if (!name) return commands::respond_string(name.error());
    auto* dialogs = sync_kit_dialogs(app);
    // A missing dialog plugin is reported as the Local sync error, in the same error_json form as
    // a failure of the command itself. The file name has already been checked by then.
    if (!dialogs) return commands::respond_string(sync_cmd::error_json(sync_cmd::SyncCommandError::Local));
    // The sync screen, which shows the kit, is the main window's.
    return sync_answer(sync_cmd::sync_print_recovery(app, *dialogs, assets::windows::kMain, *name),
                       [](bool written) { return commands::respond_json(Json(written)); });
  });
  (void)d.register_command("sync_account_has_sync", [](platform::Shell& app, const Json&) -> PageAnswer {
    // A false here is a normal answer, sent as JSON false; only a failed lookup takes the error
    // path.
    return sync_answer(sync_cmd::sync_account_has_sync(sync_cmd::engine_of(app)), [](bool on) { return commands::respond_json(Json(on)); });
  });
}

}  // namespace vorbellix::app
