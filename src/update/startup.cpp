/*
 * Puts a callback on a timer that re-reads the settings, runs the check function it was handed,
 * logs one of three outcomes and emits the full status as JSON through the shell.
 */
#include "update/startup.hpp"

#include <chrono>

#include "core/log.hpp"
#include "update/commands.hpp"
#include "platform/shell_build.hpp"
#include "settings/store.hpp"

namespace vorbellix::update {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::update";
constexpr std::chrono::seconds kLaunchDelay{90};

core::json::OrderedJson optional_text(const std::optional<std::string>& v) {
  return v ? core::json::OrderedJson(*v) : core::json::OrderedJson(nullptr);
}

void launch_check(platform::Shell& app, const CheckStatus& check) {
  // Read when the timer fires, so a switch flipped during the 90 seconds still counts; when off,
  // no event goes out either.
  if (!settings::store::load_settings().general.check_for_updates) return;
  const UpdateStatus status = check(app);
  // An available version wins over an error in the log, though the event carries both.
  if (status.available) core::log::info(kTarget, "update available: {}", *status.available);
  else if (status.error) core::log::info(kTarget, "update check failed: {}", *status.error);
  else core::log::info(kTarget, "update check: this is the newest version");
  app.emit(kStatusEvent, status_json(status));
}

}  // namespace

core::json::OrderedJson status_json(const UpdateStatus& s) {
  core::json::OrderedJson j = core::json::OrderedJson::object();
  j["current"] = s.current;
  j["available"] = optional_text(s.available);
  j["notes"] = optional_text(s.notes);
  j["error"] = optional_text(s.error);
  j["installing"] = s.installing;
  j["needs_macos"] = optional_text(s.needs_macos);
  return j;
}

UpdateStatus check_status(platform::Shell& app) { return check_status_with(update_services(app)); }

void startup_update_check(platform::Shell& app, CheckStatus check, std::shared_ptr<core::Timer> timer) {
  // The callback keeps this pointer, so the shell must outlive the wait.
  platform::Shell* shell = &app;
  timer->after(kLaunchDelay, [shell, check = std::move(check)] { launch_check(*shell, check); });
}

}  // namespace vorbellix::update
