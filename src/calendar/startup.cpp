#include "calendar/startup.hpp"

#include <chrono>

#include "core/json.hpp"

namespace vorbellix::calendar {

namespace {

constexpr std::chrono::seconds kPassSpacing{60};

// The timer keeps the pending pass and the pass keeps the loop; the loop only points back at the
// timer, so a timer that goes away takes the loop with it.
struct Loop {
  SettingsSource settings;
  Refresh refresh;
  std::weak_ptr<core::Timer> timer;
};

void pass(const std::shared_ptr<Loop>& loop) {
  loop->refresh(loop->settings());
  if (auto timer = loop->timer.lock()) timer->after(kPassSpacing, [loop] { pass(loop); });
}

}  // namespace

// No remote calendar can be connected in this build yet, so a pass finds nothing to refresh.
void refresh_remote_calendars(const settings::Settings& settings) { (void)settings; }

void calendar_startup_task(SettingsSource settings, Refresh refresh, std::shared_ptr<core::Timer> timer) {
  auto loop = std::make_shared<Loop>(Loop{std::move(settings), std::move(refresh), timer});
  timer->after(std::chrono::milliseconds{0}, [loop] { pass(loop); });
}

}  // namespace vorbellix::calendar
