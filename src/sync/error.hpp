#pragma once
// SyncStoreError: the error of every operation of the sync engine, with its fixed display texts.
#include <expected>
#include <optional>
#include <string>

#include "db/error.hpp"
#include "vorbellix_sync/error.hpp"

namespace vorbellix::sync {

// The error of every sync engine operation; message() is the display text.
struct SyncStoreError {
  enum class Kind {
    Sqlite,       // "sync database: {}"
    Directory,    // "could not create the sync directory: {}"
    Core,         // "sync core: {}"
    Json,         // "sync JSON: {}"
    History,      // "history: {}"
    Meetings,     // "meetings: {}"
    Settings,     // "settings: {}"
    NotSetUp,     // "sync is not set up: {}"
    Unavailable,  // "the sync state is unavailable"
  };
  Kind kind = Kind::Unavailable;
  std::string detail;  // the carried value's display text
  std::optional<vorbellix_sync::SyncError> core;
  std::optional<db::DbError> sqlite;

  std::string message() const;

  static SyncStoreError from_db(db::DbError e);
  static SyncStoreError from_core(vorbellix_sync::SyncError e);
  static SyncStoreError of(Kind kind, std::string detail) { return {kind, std::move(detail), {}, {}}; }
  static SyncStoreError unavailable() { return {Kind::Unavailable, {}, {}, {}}; }
};

template <class T>
using Result = std::expected<T, SyncStoreError>;
using Status = std::expected<void, SyncStoreError>;

}  // namespace vorbellix::sync
