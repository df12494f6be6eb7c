#pragma once
// The refinement in progress, as held in MeetingState with the quitting flag it watches.
#include <string>

namespace vorbellix::meeting::refine {

struct Refinement {
  std::string meeting_id;
};

}  // namespace vorbellix::meeting::refine
