/*
 * Keeps the id of the meeting being refined behind a lock and tells the web views and the bar when
 * it changes. set_refining stores first and announces afterwards, so whoever reacts by calling
 * refining_meeting already reads the new value.
 */
#include "meeting/refine/refining.hpp"

#include "core/json.hpp"
#include "meeting/refine/refine.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/state.hpp"

namespace vorbellix::meeting::refine {

void set_refining(vorbellix::platform::Shell& app, MeetingState& meetings, RefineControl& refine,
                  std::optional<std::string_view> meeting_id) {
  {
    // The inner scope frees the lock before the event and the bar refresh, which may lead back to
    // refining_meeting.
    auto g = refine.refining_id.lock_ignoring_poison();
    *g = meeting_id ? std::optional<std::string>(*meeting_id) : std::nullopt;
  }
  app.emit("meeting://refining", meeting_id ? core::json::OrderedJson(std::string(*meeting_id)) : core::json::OrderedJson(nullptr));
  if (const auto svc = session::services(meetings)) svc->effects->refresh_bar(app);
}

std::optional<std::string> refining_meeting(RefineControl& refine) {
  auto g = refine.refining_id.lock();
  if (!g) return std::nullopt;
  return **g;
}

}  // namespace vorbellix::meeting::refine
