#include "platform/plugins/deep_link.hpp"

#include "core/url.hpp"

namespace vorbellix::platform::plugins {

core::Status DeepLinkPlugin::start(Shell& shell) {
  schemes_.clear();
  const auto& cfg = shell.config().plugins;
  try {
    for (const auto& s : cfg.at("deep-link").at("desktop").at("schemes")) schemes_.push_back(s.get<std::string>());
  } catch (const Json::exception&) {
    return core::fail("the deep-link settings name no scheme");
  }
  return {};
}

std::vector<std::string> DeepLinkPlugin::links_in(const std::vector<std::string>& args) const {
  std::vector<std::string> out;
  for (const auto& a : args) {
    const auto u = core::url::parse(a);
    if (!u) continue;
    for (const auto& s : schemes_)
      if (u->scheme == s) {
        out.push_back(a);
        break;
      }
  }
  return out;
}

std::optional<std::vector<std::string>> DeepLinkPlugin::current() const {
  auto links = links_in(launch_args_);
  if (links.empty()) return std::nullopt;
  return links;
}

void DeepLinkPlugin::handle_urls(Shell& shell, const std::vector<std::string>& args) const {
  auto links = links_in(args);
  if (!links.empty()) shell.emit(kNewUrlEvent, Json(links));
}

}  // namespace vorbellix::platform::plugins
