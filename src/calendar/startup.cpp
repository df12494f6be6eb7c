#include "calendar/startup.hpp"

#include <chrono>

#include "calendar/clients.hpp"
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

void refresh_remote_calendars(Clients& clients, const settings::Settings& settings, bool fresh) {
  const auto& n = settings.notetaker;
  const google::Context& ctx = clients.google.context;
  std::optional<std::string> client_id = n.gmail_client_id;
  if (!client_id && ctx.builtin) client_id = ctx.builtin->id;
  if (!n.google_calendars.empty() && client_id)
    google::refresh_accounts(clients, *client_id, n.google_calendars, n.hidden_calendars, fresh);
  const outlook::Context& microsoft = clients.outlook.context;
  if (!n.outlook_calendars.empty() && microsoft.client_id)
    outlook::refresh_accounts(clients, *microsoft.client_id, n.outlook_calendars, n.hidden_calendars, fresh);
}

void calendar_startup_task(SettingsSource settings, Refresh refresh, std::shared_ptr<core::Timer> timer) {
  auto loop = std::make_shared<Loop>(Loop{std::move(settings), std::move(refresh), timer});
  timer->after(std::chrono::milliseconds{0}, [loop] { pass(loop); });
}

}  // namespace vorbellix::calendar
