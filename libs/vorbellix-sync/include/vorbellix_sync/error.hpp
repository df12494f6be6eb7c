#pragma once
// The library's one error: a variant with its detail text; message() is the display text.
#include <expected>
#include <string>

namespace vorbellix_sync {

struct SyncError {
  enum class Kind {
    InvalidJson,         // "invalid JSON: {}"
    InvalidId,           // "invalid id: {}"
    NoSuchKind,          // "unknown record kind: {}"
    MissingField,        // "missing field: {}"
    InvalidRecord,       // "invalid record: {}"
    RandomSourceFailed,  // "random source failed: {}"
  };
  Kind kind = Kind::InvalidRecord;
  std::string detail;

  std::string message() const;
  bool operator==(const SyncError&) const = default;
};

template <class T>
using Result = std::expected<T, SyncError>;

}  // namespace vorbellix_sync
