#include "calendar/startup.hpp"

#include <chrono>

namespace vorbellix::calendar {

namespace {

constexpr std::chrono::seconds kPassSpacing{60};

struct Loop {
  SettingsSource settings;
  Refresh refresh;
  std::shared_ptr<core::Timer> timer;
};

void pass(const std::shared_ptr<Loop>& loop) {
  loop->refresh(loop->settings());
  loop->timer->after(kPassSpacing, [loop] { pass(loop); });
}

}  // namespace

// No remote calendar can be connected in this build yet, so a pass finds nothing to refresh.
void refresh_remote_calendars(const settings::Settings& settings) { (void)settings; }

void calendar_startup_task(SettingsSource settings, Refresh refresh, std::shared_ptr<core::Timer> timer) {
  auto loop = std::make_shared<Loop>(Loop{std::move(settings), std::move(refresh), std::move(timer)});
  loop->timer->after(std::chrono::milliseconds{0}, [loop] { pass(loop); });
}

}  // namespace vorbellix::calendar
