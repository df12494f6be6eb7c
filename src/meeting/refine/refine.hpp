#pragma once
// The transcript refinement that runs after a meeting stops: the other side's recording is divided by
// speaker, every speaker turn is transcribed again, and the result replaces the live other-side lines in
// one transaction (the user's edits and marks always stay). The run never fails towards its caller: any
// failure leaves the live lines as they were and ends in one log line.
//
// Thread contract: `refine_meeting` blocks its caller (a worker thread, never the main loop) for the
// whole run; runs are serialised by `RefineControl::run_lock`, so two runs requested together follow one
// another. The stop request (a resume of the meeting) and the application's quitting flag end a run at its
// next model call or turn.
//
//   // the post-meeting task, on a worker thread:
//   refine::refine_meeting(meeting_id, call_speakers, app, app_state.meetings, app_state.meetings.refine, settings);
#include <filesystem>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/guarded.hpp"
#include "meeting/live/transcribe_types.hpp"
#include "meeting/session/stages.hpp"
#include "stt/local/model_runner.hpp"

namespace vorbellix::platform {
class Shell;
}
namespace vorbellix::settings {
struct Settings;
}
namespace vorbellix::meeting {
struct MeetingState;
}
namespace vorbellix::meeting::session {
struct CallSpeakerLog;
}

namespace vorbellix::meeting::refine {

// The speech engine of the refinement in progress, as held in the engine slot (RefineControl::refinement).
// The exit takes it out of the slot and waits until nobody else holds it; a run takes a clone for each
// turn and drops it after, so that wait is short.
struct Refinement {
  std::string meeting_id;
  std::shared_ptr<const live::MeetingSpeech> speech;
};

using ModelOpener = std::function<core::Result<std::unique_ptr<stt::local::ModelSession>>(const std::filesystem::path&)>;

// The refinement's own state, which every run shares; the meetings' state holds one.
struct RefineControl {
  // The engine slot: filled while a run transcribes its turns, emptied by the exit.
  core::Guarded<std::shared_ptr<Refinement>> refinement{"meeting refinement"};
  // The id of the meeting being refined, as "meeting://refining" last announced it.
  core::Guarded<std::optional<std::string>> refining_id{"refining meeting"};
  // Set once when the application quits (release store); a run reads it with an acquire load and
  // counts as cancelled from then on.
  std::atomic<bool> app_quitting{false};
  // One run at a time: held from the first step after the preconditions to the last.
  std::mutex run_lock;
  // The meeting whose run must stop (a resume stores its id); cleared when a run starts.
  core::Guarded<std::optional<std::string>> stop_request{"refine stop request"};
  // Opens a refinement model file; empty: ONNX Runtime on the file (tests stand in sessions of their own).
  core::Guarded<ModelOpener> open_model{"refine model opener"};
};

// Refines the transcript of a stopped meeting, when the settings ask for it, both refinement models are
// in the models folder and the meeting recorded the other side. `observations` (may be null) are the
// names the call window showed speaking.
void refine_meeting(const std::string& meeting_id, std::shared_ptr<session::CallSpeakerLog> observations,
                    vorbellix::platform::Shell& app, MeetingState& meetings, RefineControl& refine,
                    const settings::Settings& settings);

// Asks the run refining `meeting_id` (now or next) to stop: a resumed meeting records again.
void request_refine_stop(RefineControl& refine, std::string_view meeting_id);

// True while the application quits or a stop request names this meeting; false when the request's lock
// is poisoned.
bool refine_should_stop(RefineControl& refine, std::string_view meeting_id);

// Replaces the engine slot's content (dropping what it held); null empties it.
void set_refine_engine(RefineControl& refine, std::shared_ptr<Refinement> engine);
// A clone of the slot's engine; none while quitting, when the slot is empty or its lock is poisoned.
std::shared_ptr<Refinement> refine_engine(RefineControl& refine);

}  // namespace vorbellix::meeting::refine
