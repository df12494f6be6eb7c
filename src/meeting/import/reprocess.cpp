/*
 * Turns a meeting's audio into transcript lines, for recordings made here and for imported sound
 * files alike. An import first becomes a meeting row and a pair of spool files in its folder, then
 * takes the same rerun as a recorded or interrupted meeting. The rerun reads both sides' samples,
 * clears the lines heard before, cuts the audio into speech pieces, transcribes and stores them,
 * and hands over to the finishing stage. The audio is read before any line is deleted, so a
 * missing recording costs no text. The database guard is taken for short steps and let go while
 * speech is transcribed.
 */
#include "meeting/import/reprocess.hpp"

#include <fmt/format.h>

#include <future>
#include <optional>
#include <system_error>
#include <utility>

#include "audio/decode.hpp"
#include "audio/sound_files.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "db/query.hpp"
#include "meeting/import/import_job.hpp"
#include "meeting/internal/summary.hpp"
#include "meeting/lines/marks.hpp"
#include "meeting/lines/voice_model.hpp"
#include "meeting/live/live.hpp"
#include "meeting/live/transcribe.hpp"
#include "meeting/record/pcm_file.hpp"
#include "meeting/session/events.hpp"
#include "meeting/session/running.hpp"
#include "meeting/session/work.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/start.hpp"
#include "meeting/session/voice_labels.hpp"
#include "meeting/session/startup_recovery.hpp"
#include "meeting/session/state.hpp"
#include "meeting/store/queries.hpp"
#include "meeting/store/session_db.hpp"
#include "settings/prompt_terms.hpp"
#include "text/utf8.hpp"

namespace vorbellix::meeting::importer {

namespace fs = std::filesystem;

namespace {

// Samples per second of the audio handled here. A joined file at another rate is turned down, not
// resampled.
constexpr int kReprocessRate = 16000;

// The two channels of a 16 kHz audio.wav as microphone (left) and call (right); a mono file is
// the microphone alone.
std::optional<MeetingAudio> read_joined_wav(const fs::path& path) {
  const auto sound_files = audio::sndfile::library();
  if (!sound_files) return std::nullopt;
  const audio::sndfile::Library* sf = *sound_files;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  SF_INFO info{};
  SNDFILE* file = sf->sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return std::nullopt;
  std::optional<MeetingAudio> out;
  // A file without frames still passes and gives empty audio, which is different from none.
  if (info.samplerate == kReprocessRate && (info.channels == 1 || info.channels == 2) && info.frames >= 0) {
    std::vector<float> frames(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    // The call counts frames, not values: a stereo frame fills two floats, which is why the buffer
    // holds frames times channels.
    const sf_count_t got = frames.empty() ? 0 : sf->sf_readf_float(file, frames.data(), info.frames);
    MeetingAudio audio;
    // Fewer frames may come than the header promises, so the count returned, not `info.frames`,
    // bounds the copy.
    const auto n = static_cast<std::size_t>(std::max<sf_count_t>(got, 0));
    audio.mic.reserve(n);
    if (info.channels == 2) audio.system.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (info.channels == 2) {
        // Stereo values alternate left and right: frame 3 sits at indexes 6 and 7.
        audio.mic.push_back(frames[2 * i]);
        audio.system.push_back(frames[2 * i + 1]);
      } else {
        audio.mic.push_back(frames[i]);
      }
    }
    out = std::move(audio);
  }
  // Reached for an unfit format as well, so the handle is closed on both ways out.
  sf->sf_close(file);
  return out;
}

}  // namespace

std::expected<MeetingAudio, std::string> read_meeting_audio(const fs::path& folder, std::int64_t audio_base_ms) {
  // mic.pcm decides which form is used: when it reads, audio.wav is not looked at, and a missing
  // system.pcm just leaves the call's side empty. The given base applies to the spools alone.
  if (auto mic = record::read_pcm_file(folder / "mic.pcm")) {
    MeetingAudio audio;
    audio.mic = std::move(*mic);
    audio.system = record::read_pcm_file(folder / "system.pcm").value_or(std::vector<float>());
    audio.base_ms = audio_base_ms;
    return audio;
  }
  // The finishing task joins the spools into audio.wav, which holds the meeting from its start.
  if (auto joined = read_joined_wav(folder / "audio.wav")) return *std::move(joined);
  return std::unexpected(std::string(kAudioGone));
}

// Lines before `start_ms` stay, and so do those whose source is neither of the two heard sides. A
// mark is known by its speaker and the flag at the start of its text together, so a heard line
// that meets only one of the two is deleted.
store::Result<void> clear_lines_from(store::MeetingDb& db, std::string_view meeting_id, std::int64_t start_ms) {
  // A mark is the user's own, not heard in the audio: transcribing again would lose it for good.
  VX_TRY_AS(db::execute(db.conn,
                        "DELETE FROM segments WHERE meeting_id = ?1 AND start_ms >= ?2 AND source IN ('mic', 'system') "
                        "AND NOT (speaker = ?3 AND substr(text, 1, length(?4)) = ?4)",
                        {meeting_id, start_ms, lines::kMarkSpeaker, lines::kMarkFlag}),
            store::MeetingStoreError::database);
  // Reached only after the delete went through, and needed only where the database has sync set
  // up.
  if (db.sync) notes::queue_meeting_sync(db, meeting_id);
  return {};
}

// Cuts each speech piece further where the voice changes, so one piece may give several turns,
// each with its own times; the pieces keep their order. Without a voice model the splitter gets a
// null pointer.
std::vector<lines::VoiceTurn> voice_turn_pieces(std::span<const record::SpeechSegment> pieces,
                                                   live::SpeakerTracker& tracker) {
  std::vector<lines::VoiceTurn> out;
  for (const auto& piece : pieces) {
    lines::VoiceModelHandle* model = tracker.voice_model ? &*tracker.voice_model : nullptr;
    for (auto& turn : lines::split_voice_turns(model, piece.samples, piece.start_ms, piece.end_ms))
      out.push_back(std::move(turn));
  }
  return out;
}

namespace {

// Removes a meeting whose recording could not be converted: its folder and its rows.
void remove_failed_import(MeetingState& meetings, const std::string& id, const fs::path& folder) {
  // Errors here are dropped or logged rather than returned, because the caller already has the
  // conversion's error to report.
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (auto guard = store::db(meetings.db))
    if (auto ok = session::delete_meeting_rows(***guard, id); !ok)
      core::log::warn(kImportLog, "meeting {}: could not be removed: {}", id, ok.error().message());
}

// import.wav into system.pcm, an empty mic.pcm; the number of samples.
std::expected<std::uint64_t, std::string> spool_converted(const fs::path& wav_path, const fs::path& folder) {
  // Samples are written as raw 16-bit little-endian values without a header. The input must be
  // mono, as the count returned is of single samples.
  const audio::sndfile::Library* sf = VX_TRY(audio::sndfile::library());
  SF_INFO info{};
  SNDFILE* wav = sf->sf_open(wav_path.c_str(), SFM_READ, &info);
  if (!wav) return std::unexpected(fmt::format("{}: {}", wav_path.string(), sf->sf_strerror(nullptr)));
  std::FILE* system = std::fopen((folder / "system.pcm").c_str(), "wb");
  if (!system) {
    sf->sf_close(wav);
    return std::unexpected(fmt::format("{}: {}", (folder / "system.pcm").string(), std::generic_category().message(errno)));
  }
  std::uint64_t samples = 0;
  std::vector<short> buffer(4096);
  std::vector<std::uint8_t> bytes;
  bool failed = false;
  for (;;) {
    const sf_count_t got = sf->sf_read_short(wav, buffer.data(), static_cast<sf_count_t>(buffer.size()));
    if (got <= 0) break;
    bytes.clear();
    for (sf_count_t i = 0; i < got; ++i) {
      // Going through the unsigned type keeps the bit pattern of negative samples: -2 becomes
      // 0xFFFE and is written as FE FF.
      const auto v = static_cast<std::uint16_t>(buffer[static_cast<std::size_t>(i)]);
      bytes.push_back(static_cast<std::uint8_t>(v & 0xff));
      bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    // A short write ends the copy, but the error is returned only after both files are closed.
    if (std::fwrite(bytes.data(), 1, bytes.size(), system) != bytes.size()) {
      failed = true;
      break;
    }
    samples += static_cast<std::uint64_t>(got);
  }
  sf->sf_close(wav);
  const int err = errno;
  // Closing writes out what is still buffered, so it can fail although each write succeeded. It
  // stands first in the condition so that the file is closed after a failed write too.
  if (std::fclose(system) != 0 || failed)
    return std::unexpected(fmt::format("{}: {}", (folder / "system.pcm").string(), std::generic_category().message(err)));
  // The empty file is needed: read_meeting_audio looks for mic.pcm first and would otherwise pass
  // over system.pcm.
  std::FILE* mic = std::fopen((folder / "mic.pcm").c_str(), "wb");
  if (!mic) return std::unexpected(fmt::format("{}: {}", (folder / "mic.pcm").string(), std::generic_category().message(errno)));
  std::fclose(mic);
  return samples;
}

// Converts the recording into the folder's spools; the error leaves the folder for the caller.
std::expected<void, std::string> convert_recording(const std::string& path, const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", folder.string(), ec.message()));
  const fs::path wav = folder / "import.wav";
  VX_TRY_AS(audio::decode_to_mono_wav(path, wav),
            [](const auto& why) { return fmt::format("could not decode this audio file: {}", why); });
  // The result is not checked until import.wav is removed, so the temporary file goes on failure
  // too.
  auto samples = spool_converted(wav, folder);
  fs::remove(wav, ec);
  // Less than a millisecond of sound counts as empty: 15 samples give 15,000 / 16,000 = 0, while
  // 16 give 1.
  if (VX_TRY(std::move(samples)) * 1000 / kReprocessRate == 0)
    return std::unexpected(std::string("the audio file is empty"));
  return {};
}

}  // namespace

// Makes a meeting from a sound file and transcribes it before returning; the result is the new
// meeting's id and the number of meetings made.
std::expected<std::pair<std::string, std::uint32_t>, std::string> import_audio_file(vorbellix::platform::Shell& app,
                                                                                   MeetingState& meetings,
                                                                                   const std::string& path,
                                                                                   const ImportOutcome& outcome) {
  if (session::running_meeting(meetings))
    return std::unexpected(std::string("a meeting is recording — import audio after it ends"));
  std::string id;
  {
    // The guard lives in this block alone, so the database is free during the long decoding below.
    auto guard = VX_TRY(store::db(meetings.db));
    session::NewMeeting m;
    m.title = outcome.title;
    m.started_at = outcome.started_at;
    m.import_source = std::string("audio");
    // The imported sound is spooled as the call's side, with the microphone's left empty.
    m.has_system_audio = true;
    auto made = VX_TRY_AS(session::insert_meeting(**guard, m), core::message_of);
    id = made.id;
    if (auto ok = notes::set_meeting_status(**guard, id, store::MeetingStatus::Transcribing, std::nullopt); !ok)
      return std::unexpected(ok.error().message());
  }
  report_progress(app, text::lossy_utf8(path), ImportStage::Transcribing, id, 1);
  session::emit_meeting(app, meetings, id);

  const auto folder = store::meeting_dir(id);
  if (!folder) return std::unexpected(std::string("the meeting has no folder"));
  // A failed conversion takes the new meeting away again, so no empty entry stays in the list.
  if (auto converted = convert_recording(path, *folder); !converted) {
    remove_failed_import(meetings, id, *folder);
    return std::unexpected(converted.error());
  }
  const auto settings = session::services(meetings)->effects->settings();
  // From here on an error leaves the meeting and its spools in place.
  VX_TRY(rerun_post_meeting(app, meetings, id, settings));
  return std::pair<std::string, std::uint32_t>(id, 1);
}

namespace {

// The piece travels with its outcome because its samples and times are needed again to name the
// voice and store the line.
struct PieceResult {
  lines::VoiceTurn piece;
  live::LineOutcome outcome;
};

// Transcribes the pieces one after another; a piece that starts after the exit took the work
// handle fails with "the app is quitting".
std::vector<PieceResult> transcribe_pieces(const std::weak_ptr<std::atomic<bool>>& work,
                                           const std::shared_ptr<const live::MeetingSpeech>& speech,
                                           std::vector<lines::VoiceTurn> pieces, const std::vector<std::string>& terms,
                                           const std::optional<std::string>& language) {
  std::vector<PieceResult> out;
  // Shared by all pieces of one call, so each request sees what the earlier ones gathered.
  live::LanguageStats stats;
  for (auto& piece : pieces) {
    // Stands as the answer for a piece that is never sent; the loop goes on, so each piece still
    // gets a result.
    live::LineOutcome outcome = std::unexpected(std::string(importer::kAppQuitting));
    if (!session::work_cancelled(work)) {
      std::promise<live::LineOutcome> answer;
      auto done = answer.get_future();
      // The answer comes through a callback that refers to the local `answer`. Waiting on the
      // future below keeps that promise alive until it is set and makes the pieces run one at a
      // time.
      live::transcribe_with_retry(speech, live::AudioStretch{piece.samples, piece.start_ms, piece.end_ms}, stats,
                                        terms, language, [&answer](live::LineOutcome o) { answer.set_value(std::move(o)); });
      outcome = done.get();
    }
    out.push_back({std::move(piece), std::move(outcome)});
  }
  return out;
}

// Used for the microphone's side, which is not split by voice: each speech segment becomes one
// turn and its samples are moved, not copied.
std::vector<lines::VoiceTurn> whole_pieces(std::vector<record::SpeechSegment> segments) {
  std::vector<lines::VoiceTurn> out;
  for (auto& s : segments) out.push_back({std::move(s.samples), s.start_ms, s.end_ms});
  return out;
}

// Finds the stretches of speech in one side's samples. The voice model's factory may be unset, in
// which case the detector gets a null model.
std::vector<record::SpeechSegment> speech_of(MeetingState& meetings, const std::vector<float>& samples, float sensitivity) {
  const auto& factory = session::services(meetings)->voice_model;
  record::Segmenter seg{audio::new_voice_detector(sensitivity, factory ? factory() : nullptr), {}, std::nullopt, 0};
  auto pieces = record::detect_speech(seg, samples);
  // Some pieces come only once the segmenter is told that the audio has ended; without this step
  // they would be lost.
  for (auto& p : record::finish_speech(seg)) pieces.push_back(std::move(p));
  return pieces;
}

// Returns a copy of the meeting, so the guard is released before the caller starts its long work.
std::expected<store::Meeting, std::string> stored_meeting(MeetingState& meetings, const std::string& meeting_id) {
  auto guard = VX_TRY(store::db(meetings.db));
  auto read = VX_TRY_AS(store::read_meeting(**guard, meeting_id), core::message_of);
  return read;
}

// The meeting's lines from the audio's start cleared, and the meeting marked as transcribing.
std::expected<void, std::string> clear_for_rerun(MeetingState& meetings, const std::string& meeting_id,
                                                 std::int64_t base_ms) {
  // One guard covers both steps, and the status changes only when the clearing succeeded.
  auto guard = VX_TRY(store::db(meetings.db));
  VX_TRY_AS(importer::clear_lines_from(**guard, meeting_id, base_ms), core::message_of);
  if (auto ok = notes::set_meeting_status(**guard, meeting_id, store::MeetingStatus::Transcribing, std::nullopt); !ok)
    return std::unexpected(ok.error().message());
  return {};
}

// The voice model may be absent; then the call's side is not split by voice and its lines get no
// voice label.
live::SpeakerTracker voice_tracker(const settings::Settings& settings) {
  live::SpeakerTracker tracker;
  tracker.voice_model = lines::load_voice_model(settings.notetaker.separate_voices);
  return tracker;
}

// The lines of a rerun, stored as each side's pieces are transcribed: the first failure is kept for the
// finish, and the other side's voices are gathered for their labels.
class RerunLines {
 public:
  // Keeps references to `meetings` and `meeting_id`, so both must outlive this object.
  RerunLines(vorbellix::platform::Shell& app, MeetingState& meetings, const std::string& meeting_id,
             std::int64_t base_ms, const settings::Settings& settings)
      : meetings_(meetings), meeting_id_(meeting_id), base_ms_(base_ms), tracker_(voice_tracker(settings)),
        sink_(live::make_live_sink(app, meetings, meeting_id)),
        dictionary_(live::to_text_dictionary(sink_->dictionary_settings())) {}

  live::SpeakerTracker& tracker() { return tracker_; }
  std::optional<std::string>& failure() { return failure_; }
  std::vector<session::LineVoice>& voices() { return voices_; }

  // Later failures are dropped, so the finish is told what went wrong first.
  void keep_failure(const std::string& error) {
    if (!failure_) failure_ = error;
  }

  // Handles one transcribed piece. An error is kept, and no text or an empty one is passed over;
  // neither stops the pieces that follow.
  void take(const lines::VoiceTurn& piece, const live::LineOutcome& outcome, bool other_side) {
    if (!outcome) {
      keep_failure(outcome.error());
      return;
    }
    if (!*outcome || (*outcome)->text.empty()) return;
    std::optional<live::SpeakerAssignment> voice;
    // Comes after the check for text, so a piece without words does not reach the tracker.
    if (other_side && tracker_.voice_model) voice = live::assign_speaker(tracker_, piece);
    // Piece times count from the start of the audio, so the base is added: a piece at 2,000 ms
    // with a base of 60,000 is stored at 62,000. Source 1 is the call, 0 the microphone.
    live::LiveLine line{static_cast<std::uint8_t>(other_side ? 1 : 0), voice ? std::optional<std::string>(voice->label) : std::nullopt,
                  (*outcome)->language, (*outcome)->text, base_ms_ + piece.start_ms, base_ms_ + piece.end_ms};
    live::StoreLineResult stored;
    {
      // Taken anew for each line, so other users of the database get their turn between lines.
      auto guard = store::db(meetings_.db);
      if (!guard) {
        keep_failure(guard.error());
        return;
      }
      stored = live::store_live_line(***guard, *sink_, dictionary_, meeting_id_, line, mic_recent_, other_recent_);
    }
    if (!stored) {
      keep_failure(stored.error());
      return;
    }
    // Storing can succeed without giving a line back; then there is nothing to label. The
    // embedding read here is the tracker's latest, so it must be taken before the next piece is
    // assigned.
    if (*stored && voice && tracker_.last_embedding)
      voices_.push_back({voice->window_name, tracker_.last_embedding->first, **stored,
                         static_cast<std::int64_t>(tracker_.last_embedding->second)});
  }

 private:
  MeetingState& meetings_;
  const std::string& meeting_id_;
  const std::int64_t base_ms_;
  live::SpeakerTracker tracker_;
  // Must stay declared before `dictionary_`, which is built from this sink's settings.
  const std::shared_ptr<live::LiveLineSink> sink_;
  const dictionary::Dictionary dictionary_;
  // Kept for the whole rerun and handed to each store call, both sides' lists together.
  live::RecentLines mic_recent_, other_recent_;
  std::optional<std::string> failure_;
  std::vector<session::LineVoice> voices_;
};

}  // namespace

// Success means that the rerun reached its finish, not that each piece was transcribed: failures
// of single pieces go to the finishing stage.
std::expected<void, std::string> rerun_post_meeting(vorbellix::platform::Shell& app, MeetingState& meetings,
                                                    const std::string& meeting_id, const settings::Settings& settings) {
  const store::Meeting meeting = VX_TRY(stored_meeting(meetings, meeting_id));
  const auto folder = store::meeting_dir(meeting.id);
  if (!folder) return std::unexpected(std::string(importer::kAudioGone));
  // Has to come before the clearing: if the audio is gone, the function returns here with the old
  // lines untouched.
  auto audio = VX_TRY(importer::read_meeting_audio(*folder, meeting.audio_base_ms));
  VX_TRY(clear_for_rerun(meetings, meeting.id, audio.base_ms));
  session::emit_meeting(app, meetings, meeting.id);

  auto speech = VX_TRY(live::meeting_speech_engine(app, meetings, settings));
  live::warm_meeting_engines(*speech);
  // A weak handle, through which each piece checks for an exit before it is sent; end_work below
  // must be given the same one.
  const std::weak_ptr<std::atomic<bool>> work = session::begin_work(meetings);

  const auto terms = settings::dictionary_prompt_terms(settings.dictionary);
  const auto& language = settings.stt.language;
  RerunLines lines(app, meetings, meeting.id, audio.base_ms, settings);
  // The call's side goes first and is cut into voice turns, the microphone's pieces go in whole.
  // Each side is transcribed completely before its first line is stored.
  for (const bool other_side : {true, false}) {
    auto segments = speech_of(meetings, other_side ? audio.system : audio.mic, settings.audio.vad_sensitivity);
    auto pieces = other_side ? importer::voice_turn_pieces(segments, lines.tracker()) : whole_pieces(std::move(segments));
    for (auto& [piece, outcome] : transcribe_pieces(work, speech, std::move(pieces), terms, language))
      lines.take(piece, outcome, other_side);
  }
  session::end_work(meetings, work);
  // Waits until both sides are stored, because the labels are given to lines that already exist.
  if (!lines.voices().empty()) session::apply_voice_labels(meetings, meeting.id, lines.voices());
  // Gets the first failure, if there was one, and decides with it how the meeting ends.
  session::services(meetings)->stages->finish(app, meetings, meeting.id, settings, std::move(lines.failure()), nullptr);
  return {};
}

// Sends each meeting found interrupted through the same rerun. The settings are read anew inside
// the callback, for each meeting as its turn comes.
void recover_interrupted_meetings(vorbellix::platform::Shell& app, MeetingState& meetings) {
  // The callback holds this pointer, so the state must live as long as the callback can run.
  auto* state = &meetings;
  session::recover_interrupted_meetings(app, meetings.db, [state](vorbellix::platform::Shell& a, const std::string& id) {
    return rerun_post_meeting(a, *state, id, session::services(*state)->effects->settings());
  });
}

}  // namespace vorbellix::meeting::importer
