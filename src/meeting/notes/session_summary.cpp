// The summary step and the commands that write or put back a meeting's summary.
#include <fmt/format.h>

#include "core/args.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "meeting/internal/summary.hpp"
#include "meeting/notes/finish.hpp"
#include "meeting/notes/notes_prompts.hpp"
#include "meeting/notes/notes_writer.hpp"
#include "meeting/session/events.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/state.hpp"
#include "meeting/store/queries.hpp"
#include "meeting/store/session_db.hpp"

namespace vorbellix::meeting::notes {

// Takes the meeting through one summary run: read it, mark it Summarizing, ask the model, save,
// then put the status back. Each guard from store::db lives in a block of its own, so none is held
// while the model requests run. Errors before the Summarizing mark return at once; from the model
// call on they are collected, because the status still has to be put back.
std::expected<void, std::string> run_summary(vorbellix::platform::Shell& app, session::AppMeetings& meetings, const std::string& id,
                                             std::optional<std::string> template_id, const settings::Settings& settings) {
  store::MeetingDetail detail;
  {
    auto guard = VX_TRY(store::db(meetings.db));
    auto read = VX_TRY_AS(store::read_meeting_detail(*guard.get(), id), core::message_of);
    detail = std::move(read);
  }
  // The template comes from the first source that has one: the argument, then the meeting's own
  // choice, then the notetaker settings. What is stored later is the id of the template this
  // resolves to, not the text passed in.
  if (!template_id) template_id = detail.meeting.summary_template;
  if (!template_id) template_id = settings.notetaker.summary_template;
  const notes::SummaryTemplate chosen = notes::template_from_id(template_id);
  const std::string_view chosen_id = notes::template_id(chosen);
  // Taken from the detail read before the next block writes Summarizing; a later read would only
  // give Summarizing back.
  const store::MeetingStatus before = detail.meeting.status;
  {
    auto guard = VX_TRY(store::db(meetings.db));
    if (auto ok = notes::set_meeting_status(*guard.get(), id, store::MeetingStatus::Summarizing, std::nullopt); !ok)
      return std::unexpected(ok.error().message());
  }
  session::emit_meeting(app, meetings, id);

  // The input holds views into `detail`, so `detail` must stay alive and unchanged until
  // write_notes returns.
  const notes::NotesInput input{detail.segments, detail.meeting.notes, detail.meeting.attendees, chosen};
  const auto written = notes::write_notes(session::services(meetings)->models, settings, input);
  // Filled instead of returning: an early return from here on would leave the meeting marked
  // Summarizing.
  std::optional<std::string> failure;
  if (!written) {
    core::log::warn(session::kLogTarget, "meeting {}: summary failed: {}", id, written.error());
    failure = fmt::format("summary: {}", written.error());
  } else {
    // Checked by hand rather than with VX_TRY, so that a failure to get the database also reaches
    // the status block below.
    auto guard = store::db(meetings.db);
    if (!guard) {
      failure = guard.error();
    } else if (auto ok = notes::save_summary(*guard->get(), id, written->summary, written->action_items, *meetings.clock); !ok) {
      failure = ok.error().message();
    } else if (auto t = notes::set_summary_template(*guard->get(), id, chosen_id); !t) {
      failure = t.error().message();
    }
  }
  {
    auto guard = VX_TRY(store::db(meetings.db));
    // A meeting that was Ready goes back to Ready. One that was already Summarizing at the start
    // also ends as Ready, since going back to its earlier status would leave it Summarizing with
    // no run behind it.
    const store::MeetingStatus final_status = before == store::MeetingStatus::Summarizing ? store::MeetingStatus::Ready : before;
    // The failure text is stored as the meeting's detail; a run without failure stores none, which
    // clears an older text.
    if (auto ok = notes::set_meeting_status(*guard.get(), id, final_status,
                                              failure ? std::optional<std::string_view>(*failure) : std::nullopt);
        !ok)
      return std::unexpected(ok.error().message());
  }
  // Sent before the failure is returned, so listeners learn of the final status in both cases.
  session::emit_meeting(app, meetings, id);
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace vorbellix::meeting::notes

namespace vorbellix::meeting::notes {

namespace {

vorbellix::platform::PageAnswer null_answer() { return vorbellix::platform::JsonText{"null"}; }

std::expected<std::vector<notes::ActionItem>, std::string> restored_items(const core::json::Json& args) {
  constexpr std::string_view name = "restore_meeting_summary";
  const core::json::Json* todos = core::args::member(args, "todos");
  if (!todos) return std::unexpected(core::args::missing_key_text(name, "todos"));
  if (!todos->is_array()) return std::unexpected(core::args::invalid_args_text(name, "todos", "expected a list of action items"));
  std::vector<notes::ActionItem> items;
  for (const core::json::Json& t : *todos) {
    if (!t.is_object()) return std::unexpected(core::args::invalid_args_text(name, "todos", "expected an object with a title"));
    const auto title = t.find("title");
    if (title == t.end()) return std::unexpected(core::args::invalid_args_text(name, "todos", "missing field `title`"));
    if (!title->is_string()) return std::unexpected(core::args::invalid_args_text(name, "todos", "`title` must be a text"));
    notes::ActionItem item{title->get<std::string>(), std::nullopt};
    // A missing owner and a null owner both mean none; an owner of any other type than text is an
    // error.
    if (const auto owner = t.find("owner"); owner != t.end() && !owner->is_null()) {
      if (!owner->is_string()) return std::unexpected(core::args::invalid_args_text(name, "todos", "`owner` must be a text or null"));
      item.owner = owner->get<std::string>();
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

// Answers only after the whole run, model requests included, has ended; a failed run becomes the
// command's error.
vorbellix::platform::PageAnswer summarize_meeting_command(vorbellix::platform::Shell& app, MeetingState& meetings, const core::json::Json& args) {
  const auto id = VX_TRY(core::args::required_string("summarize_meeting", args, "id"));
  const auto template_id = VX_TRY(core::args::optional_string("summarize_meeting", args, "template"));
  VX_TRY(notes::run_summary(app, meetings, id, template_id, session::services(meetings)->effects->settings()));
  return null_answer();
}

// Puts back a summary the caller supplies, with no model request and no change of status. All
// arguments are read before the database is opened, so a malformed call changes nothing.
vorbellix::platform::PageAnswer restore_meeting_summary_command(vorbellix::platform::Shell& app, MeetingState& meetings, const core::json::Json& args) {
  constexpr std::string_view name = "restore_meeting_summary";
  const auto id = VX_TRY(core::args::required_string(name, args, "id"));
  const auto summary_text = VX_TRY(core::args::required_string(name, args, "summary"));
  const auto template_id = VX_TRY(core::args::optional_string(name, args, "template"));
  const auto items = VX_TRY(restored_items(args));
  {
    auto guard = VX_TRY(store::db(meetings.db));
    VX_TRY_AS(notes::save_summary(*guard.get(), id, summary_text, items, *meetings.clock), core::message_of);
    // Here the template id is stored as given, and leaving it out clears the meeting's choice.
    VX_TRY_AS(notes::set_summary_template(*guard.get(), id, template_id), core::message_of);
  }
  session::emit_meeting(app, meetings, id);
  return null_answer();
}

}  // namespace vorbellix::meeting::notes
