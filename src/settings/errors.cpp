/*
 * Builds the display text of a settings error from its kind; the final return covers a `kind`
 * value outside the four enumerators.
 */
#include "settings/errors.hpp"

#include <fmt/format.h>

namespace vorbellix::settings {

std::string SettingsError::message() const {
  switch (kind) {
    case Kind::Read: return fmt::format("could not read {}: {}", path.string(), detail);
    case Kind::Write: return fmt::format("could not write {}: {}", path.string(), detail);
    case Kind::Parse: return fmt::format("settings are not valid JSON: {}", detail);
    case Kind::Migrate: return migration_error.message();
  }
  return detail;
}

}  // namespace vorbellix::settings
