// The sync commands, bound to the engine of the application's engine slot.
#include "app/internal/commands.hpp"

#include "core/args.hpp"
#include "platform/shell.hpp"
#include "sync/engine/commands.hpp"

namespace vorbellix::app {

namespace {

using commands::PageAnswer;
using core::json::Json;
namespace sc = sync::commands;

PageAnswer status_answer(const sync::SyncStatus& status) { return commands::respond_text(sync::sync_status_json(status)); }

template <class T, class F>
PageAnswer answer(const sc::Answer<T>& r, F&& on_value) {
  if (!r) return commands::respond_string(sc::error_json(r.error()));
  return on_value(*r);
}

}  // namespace

void bind_sync(commands::Dispatcher& d) {
  (void)d.register_command("sync_status", [](platform::Shell& app, const Json&) -> PageAnswer {
    return status_answer(sc::sync_status(sc::engine_of(app)));
  });
  (void)d.register_command("sync_now", [](platform::Shell& app, const Json&) -> PageAnswer {
    return status_answer(sc::sync_now(sc::engine_of(app)));
  });
  (void)d.register_command("sync_recovery_code", [](platform::Shell& app, const Json&) -> PageAnswer {
    return answer(sc::sync_recovery_code(sc::engine_of(app)), [](const std::string& code) { return commands::respond_json(Json(code)); });
  });
  (void)d.register_command("sync_enable", [](platform::Shell& app, const Json& a) -> PageAnswer {
    auto passphrase = core::args::required_string("sync_enable", a, "passphrase");
    if (!passphrase) return commands::respond_string(passphrase.error());
    return answer(sc::sync_enable(sc::engine_of(app), *passphrase), status_answer);
  });
  (void)d.register_command("sync_join", [](platform::Shell& app, const Json& a) -> PageAnswer {
    auto passphrase = core::args::optional_string("sync_join", a, "passphrase");
    if (!passphrase) return commands::respond_string(passphrase.error());
    auto code = core::args::optional_string("sync_join", a, "recoveryCode");
    if (!code) return commands::respond_string(code.error());
    return answer(sc::sync_join(sc::engine_of(app), *passphrase, *code), status_answer);
  });
  (void)d.register_command("sync_disable", [](platform::Shell& app, const Json& a) -> PageAnswer {
    auto erase = core::args::required_bool("sync_disable", a, "erase");
    if (!erase) return commands::respond_string(erase.error());
    return answer(sc::sync_disable(sc::engine_of(app), *erase), status_answer);
  });
  (void)d.register_command("sync_account_has_sync", [](platform::Shell& app, const Json&) -> PageAnswer {
    return answer(sc::sync_account_has_sync(sc::engine_of(app)), [](bool on) { return commands::respond_json(Json(on)); });
  });
}

}  // namespace vorbellix::app
