#pragma once
// Brings a settings document of any earlier schema up to the current one before the tree is read.
// The document is handled as an untyped JSON value, so that keys the tree no longer has, or has
// with another type, can still be read, converted or removed. Pure: no file, no environment, no
// state between calls.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>

#include "core/json_fwd.hpp"

namespace vorbellix::settings::migrate {

using Json = core::json::Json;

inline constexpr std::uint32_t CURRENT_SCHEMA_VERSION = 31;

struct MigrateError {
  enum class Kind { NotObject, TooNew };

  Kind kind = Kind::NotObject;
  std::string found;                                 // NotObject: always "root"
  std::uint64_t version = 0;                         // TooNew: the version found
  std::uint32_t supported = CURRENT_SCHEMA_VERSION;  // TooNew: the version understood

  static MigrateError not_object(std::string found) { return {Kind::NotObject, std::move(found), 0, CURRENT_SCHEMA_VERSION}; }
  static MigrateError too_new(std::uint64_t version) { return {Kind::TooNew, {}, version, CURRENT_SCHEMA_VERSION}; }

  // "settings root must be a JSON object, found root" /
  // "settings are from schema version 40, newer than this build understands (31)".
  std::string message() const;
  bool operator==(const MigrateError&) const = default;
};

// One step edits the root object of a document at version `from` into version `from` + 1. Steps
// cannot fail: a section or element of an unexpected kind is passed over and left as it is.
struct MigrationStep {
  std::uint32_t from;
  void (*run)(Json& root);
};

// Step k takes version k to k + 1; they run strictly in this order.
extern const std::array<MigrationStep, CURRENT_SCHEMA_VERSION> MIGRATION_STEPS;

// The due steps applied and "schema_version" set to 31. A root that is not an object, or a
// version above 31, is refused before any step runs. "schema_version" that is no non-negative
// whole number (absent, null, a text, a float such as 31.0, a negative number) runs every step.
[[nodiscard]] std::expected<Json, MigrateError> migrate(Json document);

// The same, telling `on_step` each step's number just before it runs.
[[nodiscard]] std::expected<Json, MigrateError> migrate(Json document, const std::function<void(std::uint32_t)>& on_step);

}  // namespace vorbellix::settings::migrate
