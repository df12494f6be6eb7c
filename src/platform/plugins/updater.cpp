/*
 * Copies the update endpoints and the public key from the shell's plugin settings into the feed.
 */
#include "platform/plugins/updater.hpp"

namespace vorbellix::platform::plugins {

core::Status UpdaterPlugin::start(Shell& shell) {
  const auto& cfg = shell.config().plugins;
  try {
    const auto& u = cfg.at("updater");
    feed_ = {};
    for (const auto& e : u.at("endpoints")) feed_.endpoints.push_back(e.get<std::string>());
    feed_.public_key = u.at("pubkey").get<std::string>();
  } catch (const Json::exception&) {
    // A missing entry or one of the wrong type ends up here.
    return core::fail("the updater settings name no feed or key");
  }
  return {};
}

}  // namespace vorbellix::platform::plugins
