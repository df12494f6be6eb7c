/*
 * Keeps the list of accounts on this computer in profiles.json and works out which one runs and
 * where its data lives. Before launch, migrate_before_launch builds or reads that index, moves old
 * account folders under profiles/, finishes removals and settles the active entry. Later calls
 * read the file afresh through parse_index_file, and changes go back whole through write_index. An
 * entry marked for removal stays in the file but is hidden from lookups until its folder is gone.
 * Keys the code does not know travel in extra from read to write. The rest turns account answers,
 * settings and errors to and from JSON.
 */
#include "account/profiles.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <date/date.h>
#include <fmt/format.h>
#include <set>

#include "account/runtime.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/paths.hpp"
#include "core/try.hpp"

namespace vorbellix::account::profiles {

using core::json::Json;

namespace {

using core::fs::exists_following;
using core::fs::is_dir_following;

// Writes the line as given, so the caller supplies the closing newline.
void err_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// profiles.json holds at most five short entries, profile.json one name.
constexpr std::size_t kMaxIndexBytes = 1u << 20;

// The outer optional tells whether the value is usable, the inner one whether there is text. A
// missing key or null gives an engaged outer with an empty inner, "x" gives both, and a number
// such as 5 gives an empty outer, which read_profile takes as a refusal.
std::optional<std::optional<std::string>> opt_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::nullopt;
  return std::optional<std::string>(it->get<std::string>());
}

// Accepts the plain name or an object with that name as its single key and null as the value:
// "signedIn" and {"signedIn": null} both give SignedIn. Other spellings give none, which makes
// read_profile refuse the entry.
std::optional<ProfileState> read_state(const Json& v) {
  auto from = [](const std::string& s) -> std::optional<ProfileState> {
    if (s == "signedIn") return ProfileState::SignedIn;
    if (s == "signedOut") return ProfileState::SignedOut;
    return std::nullopt;
  };
  if (v.is_string()) return from(v.get<std::string>());
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return from(v.begin().key());
  return std::nullopt;
}

const char* state_text(ProfileState s) { return s == ProfileState::SignedIn ? "signedIn" : "signedOut"; }

std::optional<Profile> read_profile(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Profile p;
  auto id = v.find("id");
  auto state = v.find("state");
  auto added = v.find("addedAt");
  // The state only has to be present here, since read_state below judges its two accepted forms.
  if (id == v.end() || !id->is_string() || state == v.end() || added == v.end() || !added->is_string())
    return std::nullopt;
  p.id = id->get<std::string>();
  auto st = read_state(*state);
  if (!st) return std::nullopt;
  p.state = *st;
  p.added_at = added->get<std::string>();
  auto uid = opt_text(v, "userId");
  auto email = opt_text(v, "email");
  auto name = opt_text(v, "name");
  auto avatar = opt_text(v, "avatarUrl");
  // One optional field of the wrong type refuses the entry, and parse_index_file then refuses the
  // whole index, so no half-read entry can be written back.
  if (!uid || !email || !name || !avatar) return std::nullopt;
  p.user_id = *uid;
  p.email = *email;
  p.name = *name;
  p.avatar_url = *avatar;
  // Keys outside this set go to extra, which is also where the "removing" and "legacyDir" marks
  // live. A field given its own member must be added here too, or it would be held twice and the
  // stale copy in extra would overwrite it on writing.
  static const std::set<std::string> known = {"id", "userId", "email", "name", "avatarUrl", "state", "addedAt"};
  for (auto it = v.begin(); it != v.end(); ++it)
    if (!known.count(it.key())) p.extra[it.key()] = it.value();
  return p;
}

OrderedJson opt_json(const std::optional<std::string>& s) { return s ? OrderedJson(*s) : OrderedJson(nullptr); }

OrderedJson profile_json(const Profile& p) {
  OrderedJson o = OrderedJson::object();
  o["id"] = p.id;
  o["userId"] = opt_json(p.user_id);
  o["email"] = opt_json(p.email);
  o["name"] = opt_json(p.name);
  o["avatarUrl"] = opt_json(p.avatar_url);
  o["state"] = state_text(p.state);
  o["addedAt"] = p.added_at;
  // Extras come after the named fields. Entries from read_profile hold no named key in extra, so
  // nothing written above is replaced.
  for (auto it = p.extra.begin(); it != p.extra.end(); ++it) o[it.key()] = core::json::to_ordered(it.value());
  return o;
}

Profile new_signed_out_entry(const core::Clock& clock) {
  Profile p;
  p.id = core::ids::v4();
  p.state = ProfileState::SignedOut;
  p.added_at = now_rfc3339(clock);
  return p;
}

}  // namespace

fs::path app_support_dir() { return core::paths::data_home(); }
fs::path root_dir() { return app_support_dir() / std::string(core::paths::kBundleId); }

// The name becomes a single path component, so a slash is refused and so is a leading dot, which
// rules out "." and "..". "a.b-1" passes; "a/b", an empty name and one of 65 bytes do not. Letters
// outside ASCII fail as well, because their bytes match none of the ranges.
bool valid_folder_name(std::string_view s) {
  if (s.empty() || s.size() > 64 || s[0] == '.') return false;
  for (unsigned char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Only a JSON true counts as the mark; 1 or "true" leaves the profile in use.
bool Profile::removing() const {
  auto it = extra.find("removing");
  return it != extra.end() && it->is_boolean() && it->get<bool>();
}

std::string ProfileError::code_text() const {
  switch (code) {
    case Code::NotFound: return "not_found";
    case Code::Limit: return "limit";
    case Code::Last: return "last";
    case Code::Io: return "io";
    case Code::Busy: return "busy";
    case Code::Disabled: return "disabled";
    case Code::Offline: return "offline";
  }
  // Reached only if code holds a value outside the enumeration; the cases above return for each
  // listed one.
  return "io";
}

// What detail holds depends on the code: for NotFound it is the profile id, for Io the text of the
// failure. The other cases do not use it.
std::string ProfileError::message() const {
  switch (code) {
    case Code::NotFound: return fmt::format("no profile {} on this computer", detail);
    case Code::Limit: return fmt::format("this computer already has {} accounts", kMaxProfiles);
    case Code::Last: return "the last account on this computer cannot be removed";
    case Code::Io: return fmt::format("the profiles index could not be written: {}", detail);
    case Code::Busy: return "Finish the dictation or the meeting first.";
    case Code::Disabled: return "Accounts are not turned on.";
    case Code::Offline:
      return "Vorbellix could not reach the account server \xE2\x80\x94 check the connection and try again.";
  }
  return detail;
}

// Tries the index first, then the older profile.json, then the name "local". The last two give a
// folder under accounts/ and false as the last field, so a caller can tell that no index entry
// stands behind the result. An index whose entries are all marked for removal falls through the
// same way.
RunningProfile resolve_running_profile() {
  const fs::path root = root_dir();
  if (auto index = parse_index_file(root)) {
    if (const Profile* p = find_active(*index)) return {p->id, profile_dir(root, *p), true};
  }
  std::string id = "local";
  if (auto doc = read_json_file(root / "profile.json", kMaxIndexBytes); doc && doc->is_object()) {
    auto it = doc->find("active");
    // The name is joined to the path below, so one that fails the check is ignored and "local"
    // stays.
    if (it != doc->end() && it->is_string() && valid_folder_name(it->get<std::string>())) id = it->get<std::string>();
  }
  return {id, root / "accounts" / id, false};
}

// Prefers the entry the index names, then the first one not marked for removal: with active "b", b
// marked and a listed before it, the answer is a. The result is null when nothing usable is left.
// It points into index.profiles, so adding or erasing entries invalidates it.
const Profile* find_active(const ProfilesIndex& index) {
  for (const auto& p : index.profiles)
    if (p.id == index.active && !p.removing()) return &p;
  for (const auto& p : index.profiles)
    if (!p.removing()) return &p;
  return nullptr;
}

std::optional<std::string> legacy_dir_name(const Json& extra) {
  auto it = extra.find("legacyDir");
  if (it == extra.end() || !it->is_string() || !valid_folder_name(it->get<std::string>())) return std::nullopt;
  return it->get<std::string>();
}

// The new place wins as soon as it exists. The old folder is used while its move is still
// outstanding, so a failed move does not cut a profile off from its data. With neither present the
// new path is returned, though nothing has been created there.
fs::path profile_dir(const fs::path& root, const Profile& entry) {
  const fs::path p = root / "profiles" / entry.id;
  if (exists_following(p)) return p;
  if (auto legacy = legacy_dir_name(entry.extra); legacy && is_dir_following(root / "accounts" / *legacy))
    return root / "accounts" / *legacy;
  return p;
}

// Entries marked for removal are matched too, since their folder still has to be found. An id
// without an entry gets the new-style path.
fs::path profile_dir_by_id(const fs::path& root, const std::vector<Profile>& entries, const std::string& id) {
  for (const auto& e : entries)
    if (e.id == id) return profile_dir(root, e);
  return root / "profiles" / id;
}

// Refuses the index as a whole when its shape, its version or one entry does not read, with a
// single exception: an entry whose id is not a valid folder name is dropped and the rest is kept.
std::optional<ProfilesIndex> parse_index_file(const fs::path& folder) {
  auto text = core::fs::read_file(folder / "profiles.json", kMaxIndexBytes);
  if (!text) return std::nullopt;
  // An object that names a key twice makes the whole index unreadable.
  auto doc = core::json::parse_unique_keys(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto version = doc->find("version");
  auto active = doc->find("active");
  auto list = doc->find("profiles");
  if (version == doc->end() || active == doc->end() || list == doc->end()) return std::nullopt;
  // The range is checked before the cast to 32 bits; otherwise 4294967297 would be cut down to 1
  // and pass as a known version. Negative and fractional numbers are refused as well.
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 0xFFFFFFFFull) return std::nullopt;
  if (!active->is_string() || !list->is_array()) return std::nullopt;
  ProfilesIndex index;
  index.version = static_cast<std::uint32_t>(version->get<std::uint64_t>());
  index.active = active->get<std::string>();
  for (const auto& e : *list) {
    auto p = read_profile(e);
    if (!p) return std::nullopt;
    index.profiles.push_back(std::move(*p));
  }
  if (index.version != 1) return std::nullopt;
  for (auto it = doc->begin(); it != doc->end(); ++it)
    if (it.key() != "version" && it.key() != "active" && it.key() != "profiles") index.extra[it.key()] = it.value();
  // Ids become folder names under profiles/, so entries with unusable ones must not reach the path
  // functions. The next write of this index leaves them out of the file.
  std::erase_if(index.profiles, [](const Profile& p) { return !valid_folder_name(p.id); });
  return index;
}

// The pointer leads into the caller's vector, so a change through it edits that list, and it holds
// only until the vector grows or shrinks. A profile being removed is reported as not found.
std::expected<Profile*, ProfileError> find_profile(std::vector<Profile>& entries, const std::string& id) {
  for (auto& p : entries)
    if (p.id == id && !p.removing()) return &p;
  return std::unexpected(ProfileError{ProfileError::Code::NotFound, id});
}

std::string index_text(const ProfilesIndex& index) {
  OrderedJson o = OrderedJson::object();
  o["version"] = index.version;
  o["active"] = index.active;
  o["profiles"] = OrderedJson::array();
  for (const auto& p : index.profiles) o["profiles"].push_back(profile_json(p));
  for (auto it = index.extra.begin(); it != index.extra.end(); ++it) o[it.key()] = core::json::to_ordered(it.value());
  return core::json::pretty(o);
}

ProfileError io_error(const std::string& text) { return ProfileError{ProfileError::Code::Io, text}; }

std::expected<void, ProfileError> write_index(const fs::path& folder, const ProfilesIndex& index) {
  // Unknown keys are kept as read and cost more once indented, so a small index can come out
  // larger than a launch reads back; then the file keeps its old text.
  const std::string text = index_text(index);
  // Checked before the disk is touched, so a refusal leaves both folder and file as they were. The
  // limit is 1048576 bytes, and a text of exactly that size still passes.
  if (text.size() > kMaxIndexBytes)
    return std::unexpected(io_error(fmt::format("profiles.json would take {} bytes written out, more than the {} a "
                                                "launch reads: remove the keys this version does not know",
                                                text.size(), kMaxIndexBytes)));
  if (auto d = core::fs::create_dirs(folder); !d) return std::unexpected(io_error(d.error().message()));
  if (auto w = core::fs::write_atomic(folder / "profiles.json", text); !w)
    return std::unexpected(io_error(w.error().message()));
  return {};
}

// The lock is held from the read to the write, so another change made under the same mutex cannot
// be lost in between. Callers must therefore not hold it already. Only the state changes; user id,
// email and name stay with the entry.
std::expected<Profile, ProfileError> mark_profile_signed_out(std::mutex& index_lock, const std::string& id) {
  std::lock_guard<std::mutex> l(index_lock);
  const fs::path root = root_dir();
  auto index = parse_index_file(root);
  if (!index) return std::unexpected(io_error(fmt::format("no readable {}", (root / "profiles.json").string())));
  auto entry = VX_TRY(find_profile(index->profiles, id));
  entry->state = ProfileState::SignedOut;
  // Copied because entry points into the local index. The caller receives the copy only once the
  // write has succeeded.
  Profile copy = *entry;
  VX_TRY(write_index(root, *index));
  return copy;
}

// An unreadable index and one with no usable entries both give an empty list, so callers cannot
// tell them apart here.
std::vector<Profile> load_index_at(const fs::path& folder) {
  std::vector<Profile> out;
  if (auto index = parse_index_file(folder))
    for (auto& p : index->profiles)
      if (!p.removing()) out.push_back(std::move(p));
  return out;
}

std::vector<Profile> read_index() { return load_index_at(root_dir()); }

// Looks up the profile this process runs, not the index's active one, because after a switch the
// index already names the next profile. Gives none when the running profile has no entry or is
// marked for removal.
std::optional<Profile> current_profile(const Runtime& rt) {
  const std::string& id = rt.profile.id;
  for (auto& p : read_index())
    if (p.id == id) return p;
  return std::nullopt;
}

std::optional<std::string> take_running_profile(const Runtime& rt) {
  if (auto p = current_profile(rt)) return p->id;
  return std::nullopt;
}

ProfilesView list_profiles(const Runtime& rt) {
  ProfilesView v;
  v.active = rt.profile.id;
  for (auto& p : read_index()) {
    // Compared before the move on the next line, which may leave p.id empty.
    const bool active = p.id == v.active;
    v.profiles.emplace_back(std::move(p), active);
  }
  return v;
}

// Unlike the file's own text, this view leaves out the extra keys, so removal marks and old folder
// names do not show. It adds the active flag for each entry and the limit on their number.
std::string write_profiles_view(const ProfilesView& view) {
  OrderedJson o = OrderedJson::object();
  o["active"] = view.active;
  o["profiles"] = OrderedJson::array();
  for (const auto& [p, active] : view.profiles) {
    OrderedJson e = OrderedJson::object();
    e["id"] = p.id;
    e["userId"] = opt_json(p.user_id);
    e["email"] = opt_json(p.email);
    e["name"] = opt_json(p.name);
    e["avatarUrl"] = opt_json(p.avatar_url);
    e["state"] = state_text(p.state);
    e["addedAt"] = p.added_at;
    e["active"] = active;
    o["profiles"].push_back(std::move(e));
  }
  o["max"] = view.max;
  return core::json::compact(o);
}

// The first problem found ends the reading and is returned as text: id and email first, then the
// optional texts, providers and email_news.
std::expected<ApiUser, std::string> read_api_user(const Json& v) {
  // Keys are matched exactly; other keys are skipped whatever they hold. A repeated key never
  // reaches here: the answer's parser refuses it.
  if (!v.is_object()) return std::unexpected(core::json::invalid_type(v, "struct ApiUser").text);
  ApiUser u;
  auto required_text = [&](std::string_view key) -> std::expected<std::string, std::string> {
    auto it = v.find(key);
    if (it == v.end()) return std::unexpected(core::json::missing_field(key).text);
    if (!it->is_string()) return std::unexpected(core::json::invalid_type(*it, "a string").text);
    return it->get<std::string>();
  };
  u.id = VX_TRY(required_text("id"));
  u.email = VX_TRY(required_text("email"));
  // Pairs a key with the member it fills, so one loop applies the same rule to each optional text.
  // A further text field needs just one more row.
  struct Opt {
    std::string_view key;
    std::optional<std::string> ApiUser::*member;
  };
  static constexpr Opt kOptional[] = {{"name", &ApiUser::name},     {"avatar_url", &ApiUser::avatar_url},
                                      {"delete_at", &ApiUser::delete_at}, {"locale", &ApiUser::locale},
                                      {"tz", &ApiUser::tz},         {"role", &ApiUser::role}};
  for (const auto& o : kOptional) {
    auto it = v.find(o.key);
    // For these texts null means the same as a missing key, which the two fields below do not
    // allow.
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return std::unexpected(core::json::invalid_type(*it, "a string").text);
    u.*o.member = it->get<std::string>();
  }
  // Absent gives none; null is no list.
  if (auto it = v.find("providers"); it != v.end()) {
    if (!it->is_array()) return std::unexpected(core::json::invalid_type(*it, "a sequence").text);
    for (const auto& p : *it) {
      if (!p.is_string()) return std::unexpected(core::json::invalid_type(p, "a string").text);
      u.providers.push_back(p.get<std::string>());
    }
  }
  // Absent reads as off; null is no answer.
  if (auto it = v.find("email_news"); it != v.end()) {
    if (!it->is_boolean()) return std::unexpected(core::json::invalid_type(*it, "a boolean").text);
    u.email_news = it->get<bool>();
  }
  return u;
}

OrderedJson write_api_user(const ApiUser& u) {
  auto opt = [](const std::optional<std::string>& s) { return s ? OrderedJson(*s) : OrderedJson(nullptr); };
  OrderedJson o = OrderedJson::object();
  o["id"] = u.id;
  o["email"] = u.email;
  o["name"] = opt(u.name);
  o["avatar_url"] = opt(u.avatar_url);
  o["providers"] = u.providers;
  o["delete_at"] = opt(u.delete_at);
  o["locale"] = opt(u.locale);
  o["tz"] = opt(u.tz);
  o["email_news"] = u.email_news;
  return o;
}

// Id and email follow the answer, while a name or avatar missing from it keeps the value the entry
// already had. Only the entry in memory changes, so the caller has to write the index for it to
// last.
void apply_user(Profile& entry, const ApiUser& user) {
  entry.user_id = user.id;
  entry.email = user.email;
  if (user.name) entry.name = user.name;
  if (user.avatar_url) entry.avatar_url = user.avatar_url;
  entry.state = ProfileState::SignedIn;
}

std::expected<Json, std::string> read_json_file(const fs::path& path, std::size_t max_bytes) {
  auto text = VX_TRY_AS(core::fs::read_file(path, max_bytes), core::message_of);
  auto doc = VX_TRY_AS(core::json::parse(text), core::message_of);
  return doc;
}

std::expected<void, std::string> write_json_pretty(const fs::path& path, const Json& value) {
  // Written whole through a temporary file and a rename, so a crash never leaves half a file.
  VX_TRY_AS(core::fs::write_atomic(path, core::json::pretty(value)), core::message_of);
  return {};
}

std::expected<void, std::string> write_account_settings(const fs::path& folder, const std::string& user_id,
                                                        const std::string& email) {
  // The folder comes first because the lock below is taken on it.
  VX_TRY_AS(core::fs::create_dirs(folder), core::message_of);
  // The settings store's own lock, so this read-modify-write never interleaves with its saves.
  auto lock = VX_TRY_AS(core::fs::FileLock::on_folder(folder), core::message_of);
  Json doc = Json::object();
  if (auto r = read_json_file(folder / "settings.json", core::fs::kMaxReadBytes); r && r->is_object()) doc = std::move(*r);
  // Indexing by key into a value that is not an object throws, so {"account": "x"} has to be
  // replaced by an object first. An existing object keeps its other keys.
  if (!doc.contains("account") || !doc["account"].is_object()) doc["account"] = Json::object();
  doc["account"]["user_id"] = user_id;
  doc["account"]["email"] = email;
  return write_json_pretty(folder / "settings.json", doc);
}

std::string now_rfc3339(const core::Clock& clock) {
  // Without the floor, %S would print fractions of a second: 12:00:05.9 is written as 12:00:05Z.
  const auto t = std::chrono::floor<std::chrono::seconds>(clock.now());
  return date::format("%Y-%m-%dT%H:%M:%SZ", t);
}

std::vector<std::string> list_account_dirs(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  const fs::path dir = root / "accounts";
  // The error_code forms do not throw. A missing accounts folder gives an empty list, and an error
  // midway ends the loop with the names found so far.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!valid_folder_name(name)) continue;
    if (!is_dir_following(it->path())) continue;
    out.push_back(name);
  }
  // Directory order is unspecified, so sorting gives new entries the same order on each run.
  std::sort(out.begin(), out.end());
  return out;
}

// Builds an entry in memory and moves nothing; each call gives a fresh id. The legacyDir key ties
// that id to the old folder until move_legacy_dirs has dealt with it.
Profile profile_from_account_dir(const fs::path& root, const std::string& name, bool is_active,
                                 const core::Clock& clock) {
  Json settings = Json::object();
  if (auto r = read_json_file(root / "accounts" / name / "settings.json", core::fs::kMaxReadBytes); r && r->is_object()) settings = *r;
  bool has_user = false;
  std::optional<std::string> email;
  if (auto acc = settings.find("account"); acc != settings.end() && acc->is_object()) {
    auto uid = acc->find("user_id");
    has_user = uid != acc->end() && uid->is_string() && !uid->get<std::string>().empty();
    auto em = acc->find("email");
    if (em != acc->end() && em->is_string() && !em->get<std::string>().empty()) email = em->get<std::string>();
  }
  Profile p;
  p.id = core::ids::v4();
  // Old folders are taken to be named after the user id, apart from "local", which gets none.
  if (name != "local") p.user_id = name;
  p.email = email;
  // Both conditions are needed: of two folders with a user_id in their settings, only the one
  // passed as active becomes signed in.
  p.state = has_user && is_active ? ProfileState::SignedIn : ProfileState::SignedOut;
  p.added_at = now_rfc3339(clock);
  p.extra = Json::object({{"legacyDir", name}});
  return p;
}

namespace {

// A first index made from the old account folders, the one the old profile file marked active first;
// nothing when it cannot be written.
std::optional<ProfilesIndex> index_from_account_dirs(const fs::path& root, const core::Clock& clock) {
  ProfilesIndex index;
  std::optional<std::string> old_active;
  if (auto doc = read_json_file(root / "profile.json", kMaxIndexBytes); doc && doc->is_object()) {
    auto a = doc->find("active");
    if (a != doc->end() && a->is_string() && valid_folder_name(a->get<std::string>())) old_active = a->get<std::string>();
  }
  auto names = list_account_dirs(root);
  if (old_active) {
    auto it = std::find(names.begin(), names.end(), *old_active);
    // Brings the old active folder to the front and keeps the others in order: a, b, c with c
    // active becomes c, a, b. The front entry is made active below.
    if (it != names.end()) std::rotate(names.begin(), it, it + 1);
  }
  for (const auto& n : names)
    index.profiles.push_back(profile_from_account_dir(root, n, old_active && n == *old_active, clock));
  // Keeps the list from being empty, which front() below relies on.
  if (index.profiles.empty()) index.profiles.push_back(new_signed_out_entry(clock));
  index.version = 1;
  index.active = index.profiles.front().id;
  // Written before any folder moves. The ids are random, so if a run stopped after a move with no
  // index on disk, nothing would connect the moved folder to its account.
  if (auto w = write_index(root, index); !w) {
    err_line(fmt::format("profiles: could not write {}: {}\n", "profiles.json", w.error().detail));
    return std::nullopt;
  }
  return index;
}

// Old folders that no entry names become entries of their own.
void adopt_unnamed_account_dirs(const fs::path& root, ProfilesIndex& index, const core::Clock& clock) {
  // Marked entries count as naming their folder too, so a profile being removed does not return
  // under a new id. Adopted folders come in as inactive and therefore signed out.
  std::set<std::string> named;
  for (const auto& p : index.profiles)
    if (auto d = legacy_dir_name(p.extra)) named.insert(*d);
  for (const auto& n : list_account_dirs(root))
    if (!named.count(n)) index.profiles.push_back(profile_from_account_dir(root, n, false, clock));
}

// Each entry's old folder moves to the profiles folder; the entry forgets it once it is there or gone.
void move_legacy_dirs(const fs::path& root, ProfilesIndex& index, Migration& report) {
  for (auto& p : index.profiles) {
    auto legacy = legacy_dir_name(p.extra);
    if (!legacy) continue;
    const fs::path src = root / "accounts" / *legacy;
    const fs::path dst = root / "profiles" / p.id;
    if (is_dir_following(src)) {
      std::error_code ec;
      fs::create_directories(root / "profiles", ec);
      // The rename needs profiles/ to exist, hence the step before it. It fails when the target is
      // a folder that already holds something, so existing data is not overwritten.
      if (!ec) fs::rename(src, dst, ec);
      if (ec) {
        err_line(fmt::format("profiles: could not move {}: {}\n", src.string(), core::fs::io_text(ec)));
        ++report.failed_dirs;
        // Skips the erase below, so profile_dir still finds the old folder and the next launch
        // tries the move again.
        continue;
      }
      ++report.moved_dirs;
    }
    // Also covers a move whose index write never happened: the old folder is gone and the new one
    // is there, so the name is dropped without counting another move.
    if (is_dir_following(dst) || !exists_following(src)) p.extra.erase("legacyDir");
  }
}

// Removals a previous run began end now, except the active profile's.
void finish_removals(const fs::path& root, ProfilesIndex& index, Migration& report) {
  // Collected as copies first, because the loop below erases from index.profiles.
  std::vector<Profile> doomed;
  for (const auto& p : index.profiles)
    if (p.removing() && p.id != index.active) doomed.push_back(p);
  for (const auto& p : doomed) {
    const fs::path folder = profile_dir(root, p);
    // A folder already gone (the removal was cut short after it) finishes the removal too.
    std::error_code ec;
    // A dangling link does not exist when followed, so it is tested separately. remove_all deletes
    // a link itself, not what it points to.
    const bool link = fs::is_symlink(folder, ec);
    // The link test can leave an error for a missing path, which would otherwise read as a failed
    // removal.
    ec.clear();
    if (exists_following(folder) || link) fs::remove_all(folder, ec);
    if (ec) {
      err_line(fmt::format("profiles: could not remove {}; retried next launch\n", folder.string()));
      continue;
    }
    // The entry goes only after its folder, so a failed removal keeps the mark and is tried again
    // next launch.
    std::erase_if(index.profiles, [&](const Profile& e) { return e.id == p.id; });
    ++report.removed_dirs;
  }
}

// The active entry's id recorded, and its folder made.
void settle_active(const fs::path& root, ProfilesIndex& index) {
  // Makes the file agree with find_active when the named entry is missing or marked for removal.
  // With no usable entry left, active stays as it is and no folder is made.
  if (const Profile* a = find_active(index); a && a->id != index.active) index.active = a->id;
  if (const Profile* a = find_active(index)) {
    const fs::path dir = profile_dir(root, *a);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) err_line(fmt::format("profiles: could not make {}: {}\n", dir.string(), core::fs::io_text(ec)));
  }
}

}  // namespace

// Failures are logged to stderr and do not stop the launch. The result holds a value on each path;
// an empty report means nothing was done because the index could not be written at first or read.
std::optional<Migration> migrate_before_launch(const fs::path& root, const core::Clock& clock) {
  Migration report;
  ProfilesIndex index;
  // Existence is tested apart from readability, so a damaged index is left alone and not replaced
  // by a fresh one that would forget its entries.
  if (!exists_following(root / "profiles.json")) {
    auto created = index_from_account_dirs(root, clock);
    if (!created) return Migration{};
    index = std::move(*created);
    report.created_index = true;
  } else {
    auto parsed = parse_index_file(root);
    if (!parsed) {
      err_line(fmt::format("profiles: {} is not readable; left as it is\n", "profiles.json"));
      return Migration{};
    }
    index = std::move(*parsed);
  }
  // Taken after parsing, so the file is rewritten only when one of the steps below changed
  // something.
  const ProfilesIndex before = index;
  // The order matters: adopted folders need their entries before the move, and removals look for
  // folders after it. Settling comes last and sees the final list. An entry both active and marked
  // survives this pass; once active has passed to another entry, the next launch can delete it.
  adopt_unnamed_account_dirs(root, index, clock);
  move_legacy_dirs(root, index, report);
  finish_removals(root, index, report);
  settle_active(root, index);
  if (!(index == before)) {
    if (auto w = write_index(root, index); !w)
      err_line(fmt::format("profiles: could not write {}: {}\n", "profiles.json", w.error().detail));
  }
  std::error_code ec;
  // Removed only when empty, so folders that could not be moved stay for another try.
  if (fs::is_directory(root / "accounts", ec) && fs::is_empty(root / "accounts", ec)) fs::remove(root / "accounts", ec);
  return report;
}

}  // namespace vorbellix::account::profiles

namespace vorbellix::account {
std::string fmt_profile_error(const profiles::ProfileError& e) { return e.message(); }
}  // namespace vorbellix::account

namespace vorbellix::account::commands {
// Carries a fixed code for programs to test and a sentence for people to read.
core::json::OrderedJson profile_error_json(const profiles::ProfileError& e) {
  core::json::OrderedJson o = core::json::OrderedJson::object();
  o["code"] = e.code_text();
  o["message"] = e.message();
  return o;
}

// dump without an indent puts the object on one line, with code before message.
std::string profile_error_text(const profiles::ProfileError& e) { return profile_error_json(e).dump(); }
}  // namespace vorbellix::account::commands
