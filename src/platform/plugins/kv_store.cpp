/*
 * Keeps JSON objects in memory for pages and mirrors them to files. A page first loads a path and
 * gets a numeric rid, which the other operations except get_store use to find the store. Two maps
 * work together: one from resolved path to rid, one from rid to the data and its file. One mutex,
 * held for the whole of each call, guards both maps, so the private helpers run without locking.
 */
#include "platform/plugins/kv_store.hpp"

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/try.hpp"

namespace vorbellix::platform::plugins {

namespace {

// A negative, fractional or textual rid counts as missing, so the caller answers "no such store"
// for it.
std::optional<std::uint64_t> rid_of(const Json& args) {
  if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_unsigned()) return std::nullopt;
  return args["rid"].get<std::uint64_t>();
}

std::optional<std::string> key_of(const Json& args) {
  if (!args.is_object() || !args.contains("key") || !args["key"].is_string()) return std::nullopt;
  return args["key"].get<std::string>();
}

}  // namespace

core::Result<std::filesystem::path> StorePlugin::resolve(const Json& args) const {
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) return core::fail("a store needs a path");
  const std::filesystem::path rel = args["path"].get<std::string>();
  if (rel.empty() || rel.is_absolute() || !rel.has_filename()) return core::fail("a store path must be a relative file name");
  // The check compares whole path components, so "a/../b" is refused while a file named
  // "notes..json" passes.
  for (const auto& part : rel)
    if (part == "..") return core::fail("a store path must stay inside the data folder");
  const auto root = root_.empty() ? core::paths::app_support_dir() : root_;
  return root / rel;
}

// A file that is missing, unparsable or holds something other than an object gives an empty
// object, so loading a new path succeeds.
Json StorePlugin::read(const std::filesystem::path& file) const {
  auto text = core::fs::read_file(file);
  if (!text) return Json::object();
  auto j = core::json::parse(*text);
  return j && j->is_object() ? *std::move(j) : Json::object();
}

// The folder is created on each save because a store path may name subfolders, as in
// "ui/state.json".
core::Status StorePlugin::save(const Store& s) const {
  if (auto ok = core::fs::create_dirs(s.file.parent_path()); !ok) return core::fail(ok.error().message());
  if (auto ok = core::fs::write_atomic(s.file, s.data.dump(2)); !ok) return core::fail(ok.error().message());
  return {};
}

// Loading the same resolved path again returns the existing rid and leaves the data in memory
// untouched. New rids count up from 1. The caller must hold the mutex.
CommandReply StorePlugin::load(const Json& args) {
  auto file = VX_TRY_AS(resolve(args), core::message_of);
  if (const auto it = by_path_.find(file); it != by_path_.end()) return Json(it->second);
  const auto rid = ++next_rid_;
  stores_[rid] = Store{file, read(file)};
  by_path_[file] = rid;
  return Json(rid);
}

CommandReply StorePlugin::call(Shell&, std::string_view op, const CommandCall& call) {
  std::lock_guard<std::mutex> l(m_);
  const Json& a = call.args;
  if (op == "load") return load(a);
  if (op == "get_store") {
    auto file = VX_TRY_AS(resolve(a), core::message_of);
    const auto it = by_path_.find(file);
    return it == by_path_.end() ? Json(nullptr) : Json(it->second);
  }
  const auto rid = rid_of(a);
  const auto it = rid ? stores_.find(*rid) : stores_.end();
  if (it == stores_.end()) return std::unexpected(std::string("no such store"));
  Store& s = it->second;
  // Runs after the data in memory has changed. If the save fails the page gets the error, but the
  // change stays in memory and goes out with the next successful save.
  const auto changed = [&]() -> CommandReply {
    VX_TRY_AS(save(s), core::message_of);
    return Json(nullptr);
  };
  if (op == "set") {
    const auto key = key_of(a);
    if (!key) return std::unexpected(std::string("a store entry needs a key"));
    s.data[*key] = a.contains("value") ? a["value"] : Json(nullptr);
    return changed();
  }
  if (op == "get" || op == "has" || op == "delete") {
    const auto key = key_of(a);
    if (!key) return std::unexpected(std::string("a store entry needs a key"));
    const bool there = s.data.contains(*key);
    // The second element tells a stored null, [null, true], from an absent key, [null, false].
    if (op == "get") return Json::array({there ? s.data[*key] : Json(nullptr), there});
    if (op == "has") return Json(there);
    // Deleting an absent key answers false without touching the file.
    if (there) {
      s.data.erase(*key);
      if (auto r = changed(); !r) return r;
    }
    return Json(there);
  }
  if (op == "keys" || op == "values" || op == "entries") {
    Json out = Json::array();
    for (auto e = s.data.begin(); e != s.data.end(); ++e) {
      if (op == "keys") out.push_back(e.key());
      else if (op == "values") out.push_back(e.value());
      else out.push_back(Json::array({e.key(), e.value()}));
    }
    return out;
  }
  if (op == "length") return Json(s.data.size());
  if (op == "clear" || op == "reset") {
    s.data = Json::object();
    return changed();
  }
  // Replaces the data in memory with what the file holds now, so there is nothing to write back.
  if (op == "reload") {
    s.data = read(s.file);
    return Json(nullptr);
  }
  if (op == "save") return changed();
  return std::unexpected(fmt::format("unknown operation store|{}", op));
}

}  // namespace vorbellix::platform::plugins
