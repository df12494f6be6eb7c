#pragma once
// What a code editor showed to the accessibility tree when a dictation started in it: the open
// files, the compound identifiers of the visible code, where the keyboard focus is and whether
// the editor runs in its screen-reader mode.
#include <cstdint>
#include <future>
#include <stop_token>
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

// The editor read a dictation started: `done` is ready once it is over; a stop makes a read that
// still waits for the editor's window give up. Empty when the dictation started no read.
struct EditorRead {
  std::shared_future<void> done;
  std::stop_source stop{std::nostopstate};
};

}  // namespace vorbellix::context
