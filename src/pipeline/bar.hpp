#pragma once
// The bar (the `hud` panel) follows the application's state.
namespace vorbellix::platform {
class Shell;
}

namespace vorbellix::pipeline {

// Updates the bar with the look (0: the look the application's state calls for), through the main
// thread; nothing while the bar is snoozed. The bar's looks are the pipeline's; until they exist
// this leaves the bar as it is.
void refresh_bar(platform::Shell& app, int look);

}  // namespace vorbellix::pipeline
