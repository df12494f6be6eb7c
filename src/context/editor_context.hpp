#pragma once
// What a code editor showed to the accessibility tree when a dictation started in it: the open
// files, the compound identifiers of the visible code, where the keyboard focus is and whether
// the editor runs in its screen-reader mode.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorbellix::context {

enum class EditorFocus : std::uint8_t { Chat, Editor, Terminal, Other };

std::string_view focus_name(EditorFocus focus);

struct EditorContext {
  std::string bundle_id;
  std::string window_title;
  std::vector<std::string> files;  // in order of discovery, no duplicates, at most 100
  std::vector<std::string> names;  // most frequent first, at most 300
  EditorFocus focus = EditorFocus::Other;
  bool screen_reader = false;
  bool operator==(const EditorContext&) const = default;
};

}  // namespace vorbellix::context
