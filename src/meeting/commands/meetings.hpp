#pragma once
// The meetings' state as the application holds it: the session's state (session/state.hpp), which
// every stage reads, with the parts that belong to the stages above the session beside it. Each stage
// takes the part it owns as a parameter of its own; the page commands, which reach every stage, take
// the whole. Members are destroyed in reverse order: the catch-up marks and the imports' turns
// first, then the call watcher, then the refinement's part, then the session's state.
#include "meeting/calls/detect.hpp"
#include "meeting/commands/catch_up_marks.hpp"
#include "meeting/import/import_job.hpp"
#include "meeting/refine/refine.hpp"
#include "meeting/session/state.hpp"

namespace vorbellix::meeting {

struct Meetings : MeetingState {
  using MeetingState::MeetingState;

  // The refinement runs' engine slot, refining record, quitting flag, lock and stop request.
  refine::RefineControl refine;
  // The call watcher and the call it found; its thread runs on the application's workers.
  calls::detect::CallWatch calls;
  // The imports' turns: one import at a time, in the order they asked.
  importer::ImportTurns imports;
  // Where each meeting's last catch-up stopped.
  CatchUpMarks catch_up;
};

}  // namespace vorbellix::meeting
