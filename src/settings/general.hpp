#pragma once
// The "general" section: application-wide switches and the feedback sounds.
#include <optional>
#include <string>
#include <vector>

#include "settings/json_types.hpp"

namespace vorbellix::settings {

// Feedback sounds; a copy of this record travels to the main thread with each cue.
struct Sounds {
  bool start = true;
  bool stop = true;
  bool error = true;
  float volume = 0.4f;  // 0 or less plays nothing; above 1 plays at 1
  std::string theme = "hush";  // unknown names play "hush"

  bool operator==(const Sounds&) const = default;
};

struct General {
  bool launch_at_login = true;
  bool show_in_menu_bar = true;
  bool show_in_dock = true;
  bool check_for_updates = true;
  bool backtrack = true;
  bool onboarding_completed = false;
  bool smart_formatting = true;
  std::optional<std::string> interface_language;
  std::vector<std::string> suppressed_apps;
  bool mute_while_dictating = false;
  Sounds sounds;

  bool operator==(const General&) const = default;
};

[[nodiscard]] De<Sounds> read_sounds(const Json& v);
[[nodiscard]] De<General> read_general(const Json& v);
OrderedJson write_json(const Sounds& s, FloatForm form);
OrderedJson write_json(const General& g, FloatForm form);

}  // namespace vorbellix::settings
