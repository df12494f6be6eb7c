#pragma once
// The dictation, from the shortcut's press to the text in the application in front.
//
// Threads: the shortcut's edges (arm, begin, stop, cancel) run on the dictation worker, one at a
// time, posted with run_on_dictation_worker; they never wait for the speech engine or a model.
// The stop hands the recording to one finishing task on the task runtime, which runs the stages
// (transcribe, gate, cleanup, record, deliver) one after another and posts the insertion to the
// main thread. A finishing task never waits for the worker, and touches the shared state one lock
// at a time; the effects only the application can make come through the AppEffects it plugged
// into the services.
//
//   manage_shared_state(app, state);                      // or app::manage_state
//   state->services.publish(std::move(services));         // the application's side, effects included
//   run_on_dictation_worker(app, arm_dictation);          // key down
//   run_on_dictation_worker(app, begin_dictation);        // the press is a dictation
//   run_on_dictation_worker(app, stop_dictation);         // key up: finishing starts
//   // ... "pipeline://result" reaches the web views, the state is idle again
//
// A shortcut arrives in four phases: Down arms (the microphone opens and records at once,
// silently), Start makes the dictation visible, Up stops it and hands the recording to the
// finishing task, Abort throws it away. The first "pipeline://state" of a dictation is sent at
// Start, so a press cancelled before Start is never seen by the web front end.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture_stream.hpp"
#include "audio/feedback.hpp"
#include "pipeline/dictation/app_effects.hpp"
#include "pipeline/error.hpp"
#include "pipeline/job.hpp"
#include "pipeline/worker.hpp"

namespace vorbellix::platform {
class Shell;
}

namespace vorbellix::pipeline {

struct SharedState;
struct CaptureHandle;

inline constexpr std::chrono::seconds kMicOpenLimit{5};
inline constexpr std::chrono::milliseconds kEarlyPassAfter{2500};
inline constexpr std::string_view kMicOpenTimeoutText = "the audio device did not start within 5s";
inline constexpr std::string_view kCapturePanicText = "the capture thread panicked";

// Down: notes the front application and its mode, opens the microphone (a parked stream of the
// same device, the chosen device or the system default) within 5 s and starts recording; a
// microphone that does not open leaves the press armed with the reason, told only at Start.
void arm_dictation(platform::Shell& app);
// Start: reports a microphone that did not open, or sends "recording", shows the bar, plays the
// start cue and silences the output when asked. Arms first when nothing is armed.
void begin_dictation(platform::Shell& app);
void start_hands_free(platform::Shell& app);
void start_assistant(platform::Shell& app);
void start_translate(platform::Shell& app);
// Up (and the second hands-free press, and a recording that stopped itself): stop_recording, then
// finish_dictation on the task runtime.
void stop_dictation(platform::Shell& app);
// The stop stage: stops the capture, discards a stray tap, moves the pipeline to transcribing and
// chooses the speech engine, then hands the dictation job to `finish` once the capture thread has
// made the recording: on the capture thread, or on the caller's when it was made already. Returns
// once the capture thread has ended; nothing is handed on when the dictation ended here.
void stop_recording(platform::Shell& app, std::function<void(DictationJob)> finish);
// The finishing task of one stopped dictation (blocks its caller, a task of the runtime): the
// stages from transcribe on. Without the application's effects the recording is dropped.
void finish_dictation(DictationJob job);
// Abort: throws the recording away, keeping a chosen device's stream warm.
void cancel_recording(platform::Shell& app);
// The Cancel shortcut: cancels a recording, or marks the dictation being finished as cancelled
// (the cancel generation goes up by one and the state is idle at once).
void cancel_dictation(platform::Shell& app);

// Plays a cue on the main thread without waiting (the start cue also keeps the output awake).
void play_cue(platform::Shell& app, audio::feedback::SoundCue cue, const settings::Sounds& sounds);

// The armed-press slot holds a press (false when its lock is poisoned).
bool is_armed(platform::Shell& app);

// Raises the stop flag, joins the capture thread and takes its result; without a thread, an empty
// recording.
[[nodiscard]] std::expected<CapturedAudio, DictationError> stop_capture(std::shared_ptr<CaptureHandle> handle);
// Keeps the stream open as the warm stream of the device, closing one parked before; a poisoned
// slot closes the stream instead.
void park_warm_stream(SharedState& state, const std::string& device_id, std::unique_ptr<audio::CaptureStream> stream);

}  // namespace vorbellix::pipeline
