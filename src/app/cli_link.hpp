#pragma once
// Where `install_cli` puts the command-line link: "/usr/local/bin/vorbellix", or a scratch path a
// test host sets before the first call.
#include <filesystem>

namespace vorbellix::app {

std::filesystem::path cli_link_path();
void set_cli_link_path(std::filesystem::path path);

}  // namespace vorbellix::app
