/*
 * Polls in passes that either report or start, never both: a listener in service gets freshly read
 * states emitted, and otherwise a trusted process gets a start job posted to the main thread. That
 * job emits the states itself once the start succeeds; a failed start emits nothing, and a later
 * pass tries again.
 */
#include "permissions/watch.hpp"

#include <thread>

#include "core/json.hpp"
#include "core/log.hpp"

namespace vorbellix::permissions {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::permissions::watch";
constexpr std::chrono::seconds kPass{1};

PermissionState read_state(PermissionProbe& probe) {
  return PermissionState{probe.microphone_granted(), probe.accessibility_trusted(), false};
}

}  // namespace

void emit_permissions_changed(platform::Shell& app, const PermissionState& state) {
  app.emit(kChangedEvent, permissions_object(state));
}

void watch_permissions_pass(platform::Shell& app, HotkeyListener& listener, PermissionProbe& probe,
                            const PostToMain& post) {
  if (listener.in_service()) {
    emit_permissions_changed(app, read_state(probe));
    return;
  }
  if (!probe.accessibility_trusted()) return;
  // The job may run after this pass has returned, so shell, listener and probe must outlive it.
  platform::Shell* shell = &app;
  HotkeyListener* l = &listener;
  PermissionProbe* p = &probe;
  post([shell, l, p] {
    if (!l->start()) return;
    core::log::info(kTarget, "accessibility granted; dictation hotkey is live");
    emit_permissions_changed(*shell, read_state(*p));
  });
}

bool sleep_for(std::chrono::milliseconds period) {
  // sleep_for resumes after signals by itself.
  std::this_thread::sleep_for(period);
  return true;
}

void watch_permissions(platform::Shell& app, HotkeyListener& listener, PermissionProbe& probe, const PostToMain& post,
                       const Sleep& sleep) {
  while (sleep(kPass)) watch_permissions_pass(app, listener, probe, post);
}

}  // namespace vorbellix::permissions
