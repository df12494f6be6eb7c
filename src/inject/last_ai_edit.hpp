#pragma once
// The undo record of the last clean-up edit put into another application.
#include <cstdint>
#include <string>

namespace vorbellix::inject {

struct LastAiEdit {
  std::string replaced;  // the text the edit replaced
  std::string inserted;  // the text it put in
  std::uint8_t flipped = 0;  // each undo flips it, so a second undo puts the edit back
};

}  // namespace vorbellix::inject
