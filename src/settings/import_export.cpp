/*
 * Moves the whole settings tree between the running program and a JSON file picked in a dialog.
 * Both commands ask through file_choice, turn the answer into a local path and reply with JSON
 * text; an import passes its file through read_import before it locks the tree, and an export
 * serializes the tree before it asks.
 */
#include "settings/import_export.hpp"

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "settings/migrate.hpp"
#include "text/utf8.hpp"

namespace vorbellix::settings::import_export {

namespace {

constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

std::vector<platform::FileFilter> json_filter() { return {platform::FileFilter{"JSON", {"json"}}}; }

// Everything an import does before it touches the running tree.
core::Result<Settings> read_import(const std::filesystem::path& path) {
  // The order matters: the UTF-8 check comes before the parse so that bad bytes get their own
  // message, and migration comes before the typed read because settings_from_value gets the
  // document in the current schema.
  auto bytes = core::fs::read_file(path);
  if (!bytes) return core::fail(bytes.error().message());
  if (!text::is_valid_utf8(*bytes)) return core::fail(std::string(kNotUtf8Text));
  auto doc = core::json::parse(*bytes);
  if (!doc) return core::fail(fmt::format("that is not a settings file: {}", doc.error().message()));
  auto migrated = migrate::migrate(std::move(*doc));
  if (!migrated) return core::fail(migrated.error().message());
  auto tree = settings_from_value(*migrated);
  if (!tree) return core::fail(fmt::format("that settings file cannot be read: {}", tree.error().message()));
  // The account client sends the session's token to this address, so a file from elsewhere must
  // not point it at a plain-http host.
  VX_TRY(account_service_base(tree->account));
  // Written out with indents the tree may no longer fit a settings file.
  if (auto fits = serialize_settings_pretty(*tree); !fits)
    return core::fail(fmt::format("that settings file cannot be imported: {}", fits.error().message()));
  // The tree is an lvalue inside the result, so without the move it would be copied.
  return std::move(*tree);
}

}  // namespace

core::Result<std::string> import_settings(const RunningSettings& running, const file_choice::DialogHost& host) {
  platform::OpenRequest request;
  request.filters = json_filter();
  auto chosen = file_choice::ask_open(host, std::move(request));
  if (!chosen) return core::fail(std::string(kOpenWentAwayText));
  // An empty list means the user cancelled, which is a successful reply of null; only the first
  // chosen file is used.
  if (chosen->empty()) return std::string("null");
  auto path = VX_TRY(file_choice::local_path(chosen->front()));

  auto imported = VX_TRY(read_import(path));
  {
    // The inner scope drops the guard before the callback and the snapshots below run. If the lock
    // cannot be had, the imported tree is discarded.
    auto guard = running.tree.lock();
    if (!guard) return core::fail(std::string(kLockPoisonedText));
    **guard = std::move(imported);
  }
  if (running.settings_changed) running.settings_changed(settings_snapshot(running.tree));
  core::log::info(kCommandsLogTarget, "settings imported from {}", path.string());
  // A fresh snapshot, so the reply also shows changes made since the swap, for instance by the
  // callback.
  return serialize_settings_ipc(settings_snapshot(running.tree));
}

core::Result<std::string> export_settings(const RunningSettings& running, const file_choice::DialogHost& host) {
  // Taken before the dialog opens: a tree that cannot be serialized fails without asking, and
  // changes made while the dialog is up are not exported.
  auto text = VX_TRY(serialize_settings_pretty(settings_snapshot(running.tree)));

  platform::SaveRequest request;
  request.default_name = std::string(kExportFileName);
  request.filters = json_filter();
  auto chosen = file_choice::ask_save(host, std::move(request));
  if (!chosen) return core::fail(std::string(kSaveWentAwayText));
  // The outer optional is the dialog, the inner one the choice: an empty inner one means
  // cancelled.
  if (!*chosen) return std::string("null");
  auto path = VX_TRY(file_choice::local_path(**chosen));

  if (auto w = core::fs::write_file(path, text); !w) return core::fail(w.error().message());
  // A path may hold bytes that are not UTF-8, which a JSON string cannot carry, hence the lossy
  // conversion; dump() adds the quotes and escapes.
  return core::json::Json(text::lossy_utf8(path.native())).dump();
}

}  // namespace vorbellix::settings::import_export
