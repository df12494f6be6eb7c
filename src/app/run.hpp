#pragma once
#include <string>
#include <vector>

namespace vorbellix::app {

// Builds and runs the desktop application; returns the exit code when it quits.
int run_application(const std::vector<std::string>& args);

}  // namespace vorbellix::app
