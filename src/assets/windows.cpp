#include "assets/windows.hpp"

#include <algorithm>

#include "core/url.hpp"

namespace vorbellix::assets::windows {

bool is_known_label(std::string_view label) { return std::ranges::find(kLabels, label) != kLabels.end(); }

bool is_app_page(std::string_view address) {
  const auto u = core::url::parse(address);
  return u && u->has_authority && !u->has_userinfo && u->scheme == kAppScheme && u->host == kAppHost && !u->port;
}

}  // namespace vorbellix::assets::windows
