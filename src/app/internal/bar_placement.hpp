#pragma once
// The bar's placement as the dictation pipeline asks for it: the live theme decides the spot, and
// the front application's focused window, read through the desktop's accessibility tree, decides
// the screen.
#include "pipeline/bar.hpp"

namespace vorbellix::platform {
class Shell;
}

namespace vorbellix::app {

// Shows and places the bar in the look; main thread only (the placement refuses elsewhere).
void place_bar(platform::Shell& app, pipeline::BarLook look);

}  // namespace vorbellix::app
