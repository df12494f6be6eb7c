#include "app/run.hpp"

#include <gtest/gtest.h>

#include "app/shell_fixture.hpp"
#include "platform/headless/shell.hpp"

namespace vorbellix::app {
namespace {

TEST(Run, TheShellIsBuiltInItsFixedOrder) {
  platform::headless::HeadlessShellBuilder builder;
  configure_shell(builder, {"vorbellix"},
                  ShellServices{std::make_shared<platform::headless::RecordingUrlOpener>(),
                                std::make_shared<platform::headless::ScriptedFileDialogs>(), [] {}, {}, {}});
  EXPECT_EQ(builder.registrations().order,
            (std::vector<std::string>{"scheme sorec", "plugin opener", "plugin autostart", "plugin single-instance",
                                      "plugin deep-link", "plugin panels", "plugin store", "plugin dialog",
                                      "plugin updater", "plugin log", "setup", "invoke", "window-events"}));
}

TEST(Run, TheContextIsBuiltOnItsOwnThread) {
  const auto ctx = make_context();
  EXPECT_EQ(ctx.config.identity.product_name, "Vorbellix");
  ASSERT_EQ(ctx.config.windows.size(), 3u);
  EXPECT_EQ(ctx.config.windows[0].label, "main");
  EXPECT_NE(ctx.assets, nullptr);
}

}  // namespace
}  // namespace vorbellix::app
