#pragma once
// The bar's test look from the menu-bar item lasts 3 seconds: a short thread sleeps that long and
// then lets the bar take the look the application state calls for.
#include <chrono>
#include <functional>

#include "platform/shell.hpp"

namespace vorbellix::hud {

inline constexpr std::chrono::seconds kTestLookLength{3};

// Sleeps the test look's length through `sleep`, then calls `refresh` while the shell is there;
// a sleep cut short (false: the application quits) refreshes nothing.
void refresh_bar_later(const platform::ShellRef& shell, const std::function<bool(std::chrono::milliseconds)>& sleep,
                       const std::function<void(platform::Shell&)>& refresh);

}  // namespace vorbellix::hud
