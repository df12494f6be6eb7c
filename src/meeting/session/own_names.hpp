#pragma once
// The names that stand for the user.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/session/effects.hpp"
#include "settings/settings.hpp"

namespace vorbellix::meeting::session {

// The part of an e-mail address before its first "@"; none without one or when that part is blank.
std::optional<std::string> email_local_part(std::string_view text);
// The names that stand for the user, in order, each as stored.
class OwnNames {
 public:
  OwnNames(std::optional<ProfileNames> profile, const settings::Settings& settings);
  std::optional<std::string> next_own_name();

 private:
  std::optional<ProfileNames> profile_;
  std::vector<std::string> google_, outlook_;
  int stage_ = 0;
  std::size_t at_ = 0;
};
std::vector<std::string> own_names(std::optional<ProfileNames> profile, const settings::Settings& settings);

}  // namespace vorbellix::meeting::session
