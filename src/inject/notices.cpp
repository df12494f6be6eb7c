/*
 * Words the notice that names the engine that ran, the chosen one it replaced and the reason for
 * it.
 */
#include "inject/notices.hpp"

#include <fmt/format.h>

namespace vorbellix::inject {

std::string fallback_notice(const EngineFallback& record) {
  switch (record.reason) {
    case EngineFallback::Reason::NotDownloaded:
      return fmt::format("Using {} on this computer \u2014 {} is not downloaded", record.used, record.chosen);
    case EngineFallback::Reason::NoApiKey:
      return fmt::format("Using {} on this computer \u2014 {} has no API key", record.used, record.chosen);
    case EngineFallback::Reason::NotOnThisMac:
      return fmt::format("Using {} \u2014 {} is not available on this computer", record.used, record.chosen);
  }
  // Reached when `reason` holds none of the enumerators; the notice is then empty.
  return {};
}

}  // namespace vorbellix::inject
