#include "vorbellix_sync/error.hpp"

namespace vorbellix_sync {

std::string SyncError::message() const {
  switch (kind) {
    case Kind::InvalidJson: return "invalid JSON: " + detail;
    case Kind::InvalidId: return "invalid id: " + detail;
    case Kind::NoSuchKind: return "unknown record kind: " + detail;
    case Kind::MissingField: return "missing field: " + detail;
    case Kind::InvalidRecord: return "invalid record: " + detail;
    case Kind::RandomSourceFailed: return "random source failed: " + detail;
  }
  return detail;
}

}  // namespace vorbellix_sync
