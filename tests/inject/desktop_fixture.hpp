#pragma once
// A fake desktop with one text editor in front, the insertion state over slots of its own, and
// the main loop marking the test's thread as the main thread.
#include <memory>

#include "core/main_loop.hpp"
#include "inject/state.hpp"
#include "platform/headless/desktop.hpp"
#include "settings/settings.hpp"

namespace vorbellix::inject::testing {

struct DesktopFixture {
  DesktopFixture() { core::MainLoop::init(); }

  std::shared_ptr<platform::headless::FakeDesktop> fake = platform::headless::FakeDesktop::make();
  platform::headless::FakeApp& app = fake->add_app(42, "com.example.notes", "Notes");
  std::shared_ptr<platform::headless::FakeElement> field = fake->add_field(app, "");
  OwnedSlots slots;
  InsertionState state = slots.state(fake->desktop());
  settings::Settings settings;

  // The events without the lines of waits.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (auto& e : fake->events()) {
      if (!e.starts_with("wait ")) out.push_back(e);
    }
    return out;
  }
};

}  // namespace vorbellix::inject::testing
