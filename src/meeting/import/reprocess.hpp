#pragma once
// A stopped meeting processed again from the audio in its folder (the spools mic.pcm and
// system.pcm, or audio.wav once they were joined into it): the audio is cut into speech, the other
// side's speech at changes of voice, each piece transcribed, stored as a line and labelled by voice,
// and the finishing task runs. An imported recording goes the same way once it is converted.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/lines/voice_turns.hpp"
#include "meeting/live/speaker_tracker.hpp"
#include "meeting/record/recorder.hpp"
#include "meeting/store/rows.hpp"
#include "meeting/store/store.hpp"

namespace vorbellix::platform {
class Shell;
}
namespace vorbellix::settings {
struct Settings;
}
namespace vorbellix::meeting {
struct MeetingState;
}

namespace vorbellix::meeting::importer {

inline constexpr std::string_view kAudioGone = "the audio of this meeting is no longer on disk";
inline constexpr std::string_view kAppQuitting = "the app is quitting";

// Deletes the meeting's "mic" and "system" lines that start at or after `start_ms` (imported lines
// and the user's marks stay), then hands the meeting to sync capture when it is attached.
[[nodiscard]] store::Result<void> clear_lines_from(store::MeetingDb& db, std::string_view meeting_id, std::int64_t start_ms);

// Each piece of the other side cut at changes of voice, in order; a piece under 4 seconds, or any
// piece without a voice model, stays whole.
std::vector<lines::VoiceTurn> voice_turn_pieces(std::span<const record::SpeechSegment> pieces,
                                                   live::SpeakerTracker& tracker);

// The audio of a meeting folder: both sides as samples and where they begin on the meeting's time.
struct MeetingAudio {
  std::vector<float> mic;
  std::vector<float> system;
  std::int64_t base_ms = 0;
};
// mic.pcm (required) and system.pcm (optional), which begin at `audio_base_ms`; without mic.pcm,
// the two channels of audio.wav (microphone left, the call right), which hold the whole meeting
// from 0. kAudioGone when neither can be read.
[[nodiscard]] std::expected<MeetingAudio, std::string> read_meeting_audio(const std::filesystem::path& folder, std::int64_t audio_base_ms);

// Transcribes a stopped meeting again from the audio in its folder (the spools, or audio.wav once
// they were joined) with these settings, stores its lines and waits for the finishing task; nothing,
// or why the run could not start. The retranscribe command, the start-up recovery and an imported
// recording run it; the first piece that failed to transcribe goes to the finishing task.
[[nodiscard]] std::expected<void, std::string> rerun_post_meeting(vorbellix::platform::Shell& app, ::vorbellix::meeting::MeetingState& meetings,
                                                                  const std::string& meeting_id, const settings::Settings& settings);

// The start-up recovery of the interrupted meetings (session::recover_interrupted_meetings) with the
// re-processing above, with the settings a meeting runs with.
void recover_interrupted_meetings(vorbellix::platform::Shell& app, ::vorbellix::meeting::MeetingState& meetings);

}  // namespace vorbellix::meeting::importer
