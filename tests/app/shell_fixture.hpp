/*
 * Builds shells for tests: real_context() generates the assets' context and headless_shell()
 * passes it through shell_config() to a builder. Either throws std::runtime_error when its step
 * fails.
 */
#pragma once
// A headless shell with the application's real context and whatever registrations a test makes.
#include <functional>
#include <memory>

#include "assets/shell_config.hpp"
#include "assets/context.hpp"
#include "platform/headless/shell.hpp"

namespace vorbellix::testing {

inline assets::AppContext real_context() {
  auto ctx = assets::generate_context(std::make_shared<const assets::AssetProvider>());
  if (!ctx) throw std::runtime_error(ctx.error().message());
  return *std::move(ctx);
}

inline std::shared_ptr<platform::headless::HeadlessShell> headless_shell(
    const std::function<void(platform::ShellBuilder&)>& configure = {}) {
  // configure runs before the build, so its registrations are part of the finished shell; an empty
  // function is skipped.
  platform::headless::HeadlessShellBuilder builder;
  if (configure) configure(builder);
  auto shell = builder.build_headless(assets::shell_config(real_context()));
  if (!shell) throw std::runtime_error(shell.error().message());
  return *shell;
}

}  // namespace vorbellix::testing
