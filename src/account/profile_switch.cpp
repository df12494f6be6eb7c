/*
 * Switches to another profile or removes one, keeping profiles.json, the profile folders, the
 * keychain items and the running session in step. Both operations check the id on a first read of
 * the index, then take profiles_lock and read the file again before changing it, since it may have
 * changed in between. Removal ends the session first, because that needs the stored tokens, then
 * changes the index, deletes the secrets and forgets calendars that no other profile uses. A
 * switch, or the removal of the running profile, finishes with a relaunch.
 */
#include "account/profile_switch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "account/api.hpp"
#include "account/device_flow.hpp"
#include "account/events.hpp"
#include "account/runtime.hpp"
#include "account/session.hpp"
#include "account/tokens.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "platform/shell.hpp"
#include "secrets/keychain.hpp"
#include "text/white_space.hpp"

namespace vorbellix::account::profiles {

namespace {

using core::json::Json;
namespace keychain = secrets::keychain;

ProfileError unreadable_index_error() { return io_error("no readable profiles.json"); }

// A missing list adds nothing, and entries that are not text are skipped without dropping the
// rest.
void append_connections(std::vector<CalendarConnection>& out, const Json& notetaker, const char* key, const char* kind) {
  auto it = notetaker.find(key);
  if (it == notetaker.end() || !it->is_array()) return;
  for (const auto& account : *it)
    if (account.is_string()) out.emplace_back(kind, account.get<std::string>());
}

// Among the entries left: the running profile, else the first signed in, else the first.
std::string choose_next_active(const ProfilesIndex& index, const std::string& removed, const std::string& running) {
  const Profile* first = nullptr;
  const Profile* signed_in = nullptr;
  for (const auto& p : index.profiles) {
    if (p.removing() || p.id == removed) continue;
    if (p.id == running) return p.id;
    if (!first) first = &p;
    if (!signed_in && p.state == ProfileState::SignedIn) signed_in = &p;
  }
  if (signed_in) return signed_in->id;
  return first ? first->id : std::string();
}

void forget_calendars(Runtime& rt, const std::vector<CalendarConnection>& connections) {
  const auto& forget = rt.hooks.forget_calendar_account;
  const auto store = rt.secrets;
  int forgotten = 0;
  for (std::string_view kind : {"google", "outlook"}) {
    for (const auto& [k, account] : connections) {
      // A blank account is skipped because it would give a key that names no account.
      if (k != kind || text::is_blank(account)) continue;
      if (forget) forget(kind, account);
      std::expected<void, keychain::KeychainError> removed;
      if (kind == "google") {
        (void)keychain::del(*store, fmt::format("google.calendar.{}.client", account));
        removed = keychain::del(*store, fmt::format("google.calendar.{}", account));
      } else {
        removed = keychain::del(*store, fmt::format("outlook.calendar.{}", account));
      }
      // A failed deletion is logged and the loop goes on, so one bad item does not keep the
      // others.
      if (removed) ++forgotten;
      else if (kind == "google") core::log::warn(kProfilesTarget, "calendar: a Google token was not removed: {}", keychain::error_text(removed.error()));
      else core::log::warn(kProfilesTarget, "calendar: an Outlook token was not removed: {}", keychain::error_text(removed.error()));
    }
  }
  if (forgotten > 0) core::log::info(kTarget, "account: {} calendars of the removed profile forgotten", forgotten);
}

// Without a restart hook the program asks to exit with the restart code instead.
void restart_now(Runtime& rt, platform::Shell& app) {
  if (const auto& restart = rt.hooks.restart) restart(app);
  else app.request_exit(platform::kRestartCode);
}

}  // namespace

// An unreadable settings file, or one without a notetaker object, gives an empty list, so a
// removal then finds no calendars of that profile to forget.
std::vector<CalendarConnection> calendar_connections(const fs::path& folder) {
  std::vector<CalendarConnection> out;
  auto doc = read_json_file(folder / "settings.json", core::fs::kMaxReadBytes);
  if (!doc || !doc->is_object()) return out;
  auto notetaker = doc->find("notetaker");
  if (notetaker == doc->end() || !notetaker->is_object()) return out;
  append_connections(out, *notetaker, "google_calendars", "google");
  append_connections(out, *notetaker, "outlook_calendars", "outlook");
  return out;
}

std::expected<void, std::string> remove_sync_key(Runtime& rt, const std::string& profile_id) {
  const auto store = rt.secrets;
  // For a profile "p1" this deletes "sync.master_key#p1", the same key and id pattern that scoped
  // items use.
  VX_TRY_AS(keychain::del(*store, "sync.master_key#" + profile_id), keychain::error_text);
  return {};
}

std::expected<void, std::string> remove_provider_keys(Runtime& rt, const std::string& profile_id) {
  const auto& items = rt.hooks.provider_key_items;
  if (!items) return {};
  const auto store = rt.secrets;
  // Stops at the first key that cannot be deleted; later ones then stay. Without the hook there
  // are no names to work from and the call succeeds.
  for (const auto& item : items()) VX_TRY_AS(keychain::del(*store, item + "#" + profile_id), keychain::error_text);
  return {};
}

std::expected<void, ProfileError> switch_profile(Runtime& rt, platform::Shell& app, const std::string& id) {
  const auto entries = read_index();
  if (std::ranges::none_of(entries, [&](const Profile& p) { return p.id == id; }))
    return std::unexpected(ProfileError{ProfileError::Code::NotFound, id});
  // Choosing the running profile is a success without any write or relaunch.
  if (take_running_profile(rt) == id) return {};
  // The held press is let go before the index is touched, so a Busy answer leaves the active
  // profile unchanged.
  if (!release_armed_press(rt, app)) return std::unexpected(ProfileError{ProfileError::Code::Busy, {}});
  {
    std::lock_guard<std::mutex> l(rt.profiles_lock);
    const fs::path root = root_dir();
    auto index = parse_index_file(root);
    if (!index) return std::unexpected(unreadable_index_error());
    // The id is looked up again in the fresh copy, as the entry may have been removed since the
    // first look.
    VX_TRY(find_profile(index->profiles, id));
    index->active = id;
    VX_TRY(write_index(root, *index));
  }
  emit_profiles_changed(app, list_profiles(rt));
  // Comes after the index is written, so the next start finds the new active profile in the file.
  relaunch_as_profile(rt, app);
  return {};
}

namespace {

// The running profile lets go of a held press first; a signed-in profile's session is ended with
// the service, and the running one's event stream and pending sign-in stop.
std::expected<void, ProfileError> end_profile_session(Runtime& rt, platform::Shell& app, const Profile& entry, bool running) {
  if (running) {
    if (!release_armed_press(rt, app)) return std::unexpected(ProfileError{ProfileError::Code::Busy, {}});
    prepare_switch(rt);
  }
  if (entry.state == ProfileState::SignedIn) {
    // The running profile's tokens come from the live state, another profile's from its stored
    // session. This has to happen before remove_profile_secrets deletes that session.
    const auto client = running ? api::client_from_state(rt) : api::client_for_session(rt, entry.id);
    // A failed logout is only logged, so a profile can be removed while the service cannot be
    // reached.
    if (auto out = api::logout(client, false); !out)
      core::log::info(kTarget, "account: the removed profile's session was not ended: {}", api::fmt_api_error(out.error()));
  }
  if (running) {
    events::stop_event_stream(rt);
    device_flow::remove_pending_file(rt);
  }
  return {};
}

// The calendar connections of the profile that no other remaining profile also holds.
std::vector<CalendarConnection> connections_only_of(const fs::path& root, const ProfilesIndex& index,
                                                    const std::string& id) {
  std::vector<CalendarConnection> kept;
  for (const auto& p : index.profiles) {
    if (p.removing() || p.id == id) continue;
    auto theirs = calendar_connections(profile_dir_by_id(root, index.profiles, p.id));
    kept.insert(kept.end(), theirs.begin(), theirs.end());
  }
  std::vector<CalendarConnection> to_forget;
  for (auto& c : calendar_connections(profile_dir_by_id(root, index.profiles, id))) {
    if (std::ranges::find(kept, c) != kept.end() || std::ranges::find(to_forget, c) != to_forget.end()) continue;
    to_forget.push_back(std::move(c));
  }
  return to_forget;
}

// A profile that is not running goes with its folder; the running one is marked for removal at
// the next launch. Another profile becomes active where this one was.
std::expected<void, ProfileError> drop_from_index(const Runtime& rt, const fs::path& root, ProfilesIndex& index,
                                                  const std::string& id, bool running) {
  const std::string running_id = rt.profile.id;
  if (!running) {
    const fs::path folder = profile_dir_by_id(root, index.profiles, id);
    std::error_code ec;
    // Looks at the path itself without following a link, so a link whose target is gone is still
    // found and removed. A folder that does not exist is no error.
    if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found) {
      fs::remove_all(folder, ec);
      // The entry is erased only after the folder is gone. If deleting fails, the index still
      // names the profile and the removal can be tried again.
      if (ec) return std::unexpected(io_error(core::fs::io_text(ec)));
    }
    std::erase_if(index.profiles, [&](const Profile& p) { return p.id == id; });
    if (index.active == id) index.active = choose_next_active(index, id, running_id);
    return {};
  }
  for (auto& p : index.profiles) {
    if (p.id != id) continue;
    p.state = ProfileState::SignedOut;
    // The folder is in use while the profile runs, so the entry stays in the index with this mark
    // instead of being erased.
    p.extra["removing"] = true;
  }
  index.active = choose_next_active(index, id, running_id);
  return {};
}

// Runs after the index is written, when the removal can no longer be refused. Failures to delete
// the keys are therefore logged and do not stop it.
void remove_profile_secrets(Runtime& rt, const std::string& id) {
  tokens::remove_session(rt, id);
  if (auto r = remove_sync_key(rt, id); !r) core::log::warn(kProfilesTarget, "profiles: could not remove the sync key of {}: {}", id, r.error());
  if (auto r = remove_provider_keys(rt, id); !r)
    core::log::warn(kProfilesTarget, "profiles: could not remove the provider keys of {}: {}", id, r.error());
}

}  // namespace

std::expected<std::optional<ProfilesView>, ProfileError> remove_profile(Runtime& rt, platform::Shell& app,
                                                                        const std::string& id) {
  // The id must name an entry before any folder or item is touched.
  const auto entries = read_index();
  const auto entry = std::ranges::find_if(entries, [&](const Profile& p) { return p.id == id; });
  if (entry == entries.end()) return std::unexpected(ProfileError{ProfileError::Code::NotFound, id});
  // The last profile cannot be removed, and this is checked before its session would be ended.
  if (entries.size() == 1) return std::unexpected(ProfileError{ProfileError::Code::Last, {}});
  const bool running = take_running_profile(rt) == id;
  // Runs before the lock is taken, so a slow logout request does not hold up others that need the
  // index.
  VX_TRY(end_profile_session(rt, app, *entry, running));

  std::vector<CalendarConnection> to_forget;
  {
    std::lock_guard<std::mutex> l(rt.profiles_lock);
    const fs::path root = root_dir();
    auto index = parse_index_file(root);
    if (!index) return std::unexpected(unreadable_index_error());
    VX_TRY(find_profile(index->profiles, id));
    // Entries already marked for removal do not count: of two entries with one marked, only 1 is
    // left and the removal is refused.
    const auto left = std::ranges::count_if(index->profiles, [](const Profile& p) { return !p.removing(); });
    // Another removal may have run since the first look.
    if (left <= 1) return std::unexpected(ProfileError{ProfileError::Code::Last, {}});
    to_forget = connections_only_of(root, *index, id);
    VX_TRY(drop_from_index(rt, root, *index, id, running));
    // Only this call makes the new index permanent; until then drop_from_index has changed just
    // the copy in memory.
    VX_TRY(write_index(root, *index));
    remove_profile_secrets(rt, id);
  }

  // Done after the lock is released, with the list gathered while the settings file still existed.
  forget_calendars(rt, to_forget);
  emit_profiles_changed(app, list_profiles(rt));
  if (running) {
    core::log::info(kTarget, "account: the running profile was removed; relaunching");
    restart_now(rt, app);
    // The empty value tells the caller that a relaunch was asked for; other removals return the
    // new list.
    return std::optional<ProfilesView>{};
  }
  return std::optional<ProfilesView>(list_profiles(rt));
}

}  // namespace vorbellix::account::profiles
