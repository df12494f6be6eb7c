/*
 * Answers questions about running apps, audio clients and windows from plain lists held in the
 * object. Each method takes m, which is not recursive, so none may call another while holding it.
 * The lists are returned as copies, and activate() moves the front that frontmost() reads.
 */
#include <algorithm>

#include "platform/call_apps.hpp"

namespace vorbellix::platform::headless {

std::vector<AudioClient> ScriptedCallApps::microphone_users() {
  std::lock_guard<std::mutex> l(m);
  ++mic_reads;
  return mic;
}

std::vector<AudioClient> ScriptedCallApps::playback_users() {
  std::lock_guard<std::mutex> l(m);
  return playback;
}

std::optional<RunningApp> ScriptedCallApps::owner_of(std::int32_t pid) {
  std::lock_guard<std::mutex> l(m);
  // Climbs to the nearest ancestor that is an app: with parents 300 to 200 and 200 to 100, and an
  // app at 100, pid 300 resolves on the third pass. The cap of 64 passes ends a cycle in parents.
  for (int hops = 0; hops < 64 && pid > 0; ++hops) {
    for (const RunningApp& a : apps)
      if (a.pid == pid) return a;
    auto up = std::find_if(parents.begin(), parents.end(), [&](const auto& p) { return p.first == pid; });
    if (up == parents.end()) return std::nullopt;
    pid = up->second;
  }
  return std::nullopt;
}

std::vector<RunningApp> ScriptedCallApps::running_apps() {
  std::lock_guard<std::mutex> l(m);
  return apps;
}

std::optional<RunningApp> ScriptedCallApps::frontmost() {
  std::lock_guard<std::mutex> l(m);
  if (!front) return std::nullopt;
  // A front pid that is absent from apps counts as no front app.
  for (const RunningApp& a : apps)
    if (a.pid == *front) return a;
  return std::nullopt;
}

std::vector<std::string> ScriptedCallApps::window_titles(std::int32_t pid) {
  std::lock_guard<std::mutex> l(m);
  std::vector<std::string> out;
  for (const Window& w : windows)
    if (w.pid == pid) out.push_back(w.title);
  return out;
}

bool ScriptedCallApps::activate(std::int32_t pid) {
  std::lock_guard<std::mutex> l(m);
  const bool known = std::any_of(apps.begin(), apps.end(), [&](const RunningApp& a) { return a.pid == pid; });
  // An unknown pid leaves both activated and front as they were.
  if (!known) return false;
  activated.push_back(pid);
  front = pid;
  return true;
}

std::optional<std::string> ScriptedCallApps::process_name(std::int32_t pid) {
  std::lock_guard<std::mutex> l(m);
  // A microphone client's binary wins over the app's name; a client without one falls through to
  // apps.
  for (const AudioClient& c : mic)
    if (c.pid == pid && c.binary) return c.binary;
  for (const RunningApp& a : apps)
    if (a.pid == pid) return a.name;
  return std::nullopt;
}

std::int32_t ScriptedCallApps::own_pid() {
  std::lock_guard<std::mutex> l(m);
  return self_pid;
}

std::shared_ptr<CallApps> no_call_apps() { return std::make_shared<ScriptedCallApps>(); }

}  // namespace vorbellix::platform::headless
