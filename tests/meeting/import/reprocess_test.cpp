// Importing a recording (converted in process, cut into speech, transcribed) and transcribing a
// stopped meeting again from its spools or from the audio.wav they became.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "app/shell_fixture.hpp"
#include "db/query.hpp"
#include "fakes/meeting_services.hpp"
#include "meeting/fixture.hpp"
#include "meeting/import/import_job.hpp"
#include "meeting/import/reprocess.hpp"
#include "meeting/live/live.hpp"
#include "meeting/live/transcribe_fakes.hpp"
#include "meeting/record/recorder_audio.hpp"
#include "meeting/session/running.hpp"
#include "meeting/session/work.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/startup_recovery.hpp"
#include "meeting/session/state.hpp"
#include "platform/headless/shell.hpp"

namespace vorbellix::meeting::testing {
namespace reprocess_test {

constexpr const char* kRerunId = "6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b";

importer::ImportRequest request_of(std::vector<std::string> paths) {
  importer::ImportRequest request;
  request.paths = std::move(paths);
  return request;
}

// One call of the finish stage as the fixture saw it; a failure of nullopt means the run reached
// its end without an error.
struct FinishCall {
  std::string id;
  std::optional<std::string> failure;
};

// Runs the import and rerun code against a headless shell, a scripted speech engine and a
// loudness-based voice model. The finish stage is replaced by a recorder, so a meeting that was
// transcribed stays in status "transcribing" and the outcome is read from finished_ instead.
class ReprocessFixture : public MeetingsFixture {
 protected:
  void SetUp() override {
    MeetingsFixture::SetUp();
    meetings_.clock = clock_;
    meetings_.db.clock = clock_;
    shell_ = vorbellix::testing::headless_shell();
    engine_ = std::make_shared<ScriptedEngine>();
    engine_->answers = {heard("hello there")};
    settings_.notetaker.separate_voices = false;
    // Reads settings_ at the time of the call, so a test may change the field after SetUp.
    fake_.effects->on_settings = [this] { return settings_; };
    services_.voice_model = loudness_model();
    // A choice of engine builds a new wrapper around the same engine_, so answers a test sets
    // later are the ones used, and the calls made through the wrapper can be counted on engine_.
    fake_.effects->on_choose_engine = [this](vorbellix::platform::Shell&, const settings::Settings&)
        -> std::expected<session::SharedEngine, std::string> {
      return std::make_shared<live::SpeechMeetingEngine>(
          std::make_shared<const live::MeetingSpeech>(live::Fixed{std::make_shared<LentEngine>(engine_)}));
    };
    // Stands in for the real finish stage: it notes the id and failure and does nothing else,
    // which is why the tests can check the stored lines straight after the run.
    fake_.stages->on_finish = [this](auto&, const std::string& id, const settings::Settings&, std::optional<std::string> failure,
                                      auto) { finished_.push_back({id, std::move(failure)}); };
    install();
  }
  // Hands over a const copy of services_ as it stands now. A field of services_ changed later does
  // not reach meetings_ until this is called again.
  void install() { session::install_services(meetings_, std::make_shared<const session::MeetingServices>(services_)); }

  // Beside the data directory, not inside it, so the source files do not show up among the meeting
  // folders that the tests count.
  fs::path in_dir() const { return data().parent_path() / "in"; }
  // Spoken words from espeak-ng, encoded by ffmpeg into `name`'s format.
  fs::path spoken(const std::string& name) {
    fs::create_directories(in_dir());
    const auto wav = in_dir() / "voice.wav";
    const auto out = in_dir() / name;
    // The speech is first written to voice.wav and then encoded; the extension of `name` tells
    // ffmpeg which format to write. A second call reuses voice.wav, and -y lets ffmpeg replace an
    // existing output without asking.
    const auto say = fmt::format("espeak-ng -w '{}' 'Good morning everyone. Let us look at the plan for this week.'", wav.string());
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so cannot be
    // used in a function that returns a path.
    EXPECT_EQ(std::system(say.c_str()), 0);
    const auto encode = fmt::format("ffmpeg -nostdin -loglevel error -y -i '{}' '{}'", wav.string(), out.string());
    EXPECT_EQ(std::system(encode.c_str()), 0);
    return out;
  }
  // Gives the stored segments as "source|start_ms|text", sorted by source and then time. The tests
  // index into the result, and rely on "imported" coming before "mic" and "mic" before "system".
  std::vector<std::string> lines(const std::string& id) {
    std::vector<std::string> out;
    auto ok = db::query_all(conn(), "SELECT source, start_ms, text FROM segments WHERE meeting_id = ?1 ORDER BY source, start_ms", {id},
                            [&](const db::Row& r) -> db::Status {
                              out.push_back(fmt::format("{}|{}|{}", *r.get<std::string>(0), *r.get<std::int64_t>(1), *r.get<std::string>(2)));
                              return {};
                            });
    EXPECT_TRUE(ok);
    return out;
  }
  // Yields -1 when the query fails or gives no number, a value that no real count can equal, so a
  // broken query fails the comparison instead of passing as 0.
  std::int64_t count_of(const std::string& sql) {
    auto n = db::query_one(conn(), sql, {}, [](const db::Row& r) { return r.get<std::int64_t>(0); });
    return n && *n ? **n : -1;
  }
  // Adds a meeting of 60 seconds that has ended. audio_base_ms is the point on the meeting's
  // timeline where its spool files begin: with a base of 30000, speech 1000 ms into mic.pcm
  // belongs at about 31000.
  void add_stopped(std::int64_t audio_base_ms) {
    add({kRerunId, "ready", kNowMs, kNowMs + 60'000});
    ASSERT_TRUE(db::execute(conn(), "UPDATE meetings SET audio_base_ms = ?2 WHERE id = ?1", {std::string(kRerunId), audio_base_ms}));
  }
  // Writes a spool as the recorder's raw format: 16-bit samples, low byte first, with no header.
  void write_pcm(const std::string& file, const std::vector<float>& samples) {
    std::string bytes;
    for (float s : samples) {
      // The unsigned type makes the shift below bring in zeros for negative samples too: -2
      // becomes 0xfffe and is written as fe, ff.
      const auto v = static_cast<std::uint16_t>(record::pcm_sample(s));
      bytes.push_back(static_cast<char>(v & 0xff));
      bytes.push_back(static_cast<char>(v >> 8));
    }
    vorbellix::testing::write_text(folder(kRerunId) / file, bytes);
  }
  // Silence of total_ms with one tone in it, which the loudness model takes for speech. At 16 kHz
  // a millisecond is 16 samples, so from_ms 1000 starts at sample 16000. The tone must end within
  // total_ms, since the copy does not extend the buffer.
  std::vector<float> speech_at(std::int64_t total_ms, std::int64_t from_ms, std::int64_t length_ms) {
    auto out = silence(16000, total_ms);
    const auto t = tone(16000, length_ms);
    std::copy(t.begin(), t.end(), out.begin() + from_ms * 16);
    return out;
  }

  std::shared_ptr<vorbellix::platform::headless::HeadlessShell> shell_;
  std::shared_ptr<ScriptedEngine> engine_;
  ::vorbellix::testing::FakeMeetingServices fake_;
  // Refers into fake_, so it has to be declared after it.
  session::MeetingServices& services_ = fake_.services;
  settings::Settings settings_ = settings::default_settings();
  MeetingState meetings_;
  importer::ImportTurns turns_;
  std::vector<FinishCall> finished_;
};

TEST_F(ReprocessFixture, ARecordingInEachFormatBecomesAMeetingOfTheOtherSide) {
  if (std::system("command -v espeak-ng >/dev/null && command -v ffmpeg >/dev/null") != 0) GTEST_SKIP() << "espeak-ng or ffmpeg missing";
  for (const std::string name : {"standup.mp3", "standup.m4a", "standup.flac"}) {
    SCOPED_TRACE(name);
    const auto file = spoken(name);
    // The formats share one fixture, so calls from earlier rounds are still counted; growth over
    // this number shows that the current file reached the engine.
    const auto before = engine_->calls.size();
    const auto reports = importer::import_meeting_files(*shell_, meetings_, turns_, request_of({file.string()}));
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0].stage, importer::ImportStage::Done) << reports[0].error.value_or("");
    ASSERT_TRUE(reports[0].meeting_id);
    const std::string id = *reports[0].meeting_id;
    EXPECT_EQ(count_of(fmt::format("SELECT COUNT(*) FROM meetings WHERE id = '{}' AND import_source = 'audio' AND has_system_audio = 1 "
                                   "AND status = 'transcribing'", id)), 1);
    // About 3.5 s of speech at 16 kHz, two bytes a sample, and nothing of the user's side.
    const auto bytes = fs::file_size(folder(id) / "system.pcm");
    // At 32000 bytes a second these bounds are 2 s (64000 bytes) and 10 s (320000 bytes), wide
    // enough for differences in speaking rate. A file left at another sample rate or with two
    // channels could miss them.
    EXPECT_GT(bytes, 16000u * 2 * 2);
    EXPECT_LT(bytes, 16000u * 2 * 10);
    // The file has to exist and be empty: this overload of file_size throws when the file is
    // missing.
    EXPECT_EQ(fs::file_size(folder(id) / "mic.pcm"), 0u);
    EXPECT_FALSE(fs::exists(folder(id) / "import.wav"));
    // The voice detector found speech, and each piece became a line of the other side.
    EXPECT_GT(engine_->calls.size(), before);
    const auto stored = lines(id);
    ASSERT_FALSE(stored.empty());
    for (const auto& l : stored) EXPECT_TRUE(l.starts_with("system|")) << l;
    ASSERT_FALSE(finished_.empty());
    EXPECT_EQ(finished_.back().id, id);
    EXPECT_EQ(finished_.back().failure, std::nullopt);
  }
}

TEST_F(ReprocessFixture, AFileThatCannotBeDecodedFailsAloneAndLeavesNothing) {
  if (std::system("command -v espeak-ng >/dev/null && command -v ffmpeg >/dev/null") != 0) GTEST_SKIP() << "espeak-ng or ffmpeg missing";
  fs::create_directories(in_dir());
  // The broken file goes first, so the success of the second one shows that a failure does not end
  // the batch.
  const auto bad = vorbellix::testing::write_text(in_dir() / "broken.mp3", std::string(4096, 'x'));
  const auto good = spoken("fine.flac");
  const auto reports = importer::import_meeting_files(*shell_, meetings_, turns_, request_of({bad.string(), good.string()}));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].stage, importer::ImportStage::Failed);
  ASSERT_TRUE(reports[0].error);
  EXPECT_TRUE(reports[0].error->starts_with("could not decode this audio file: ")) << *reports[0].error;
  EXPECT_EQ(reports[1].stage, importer::ImportStage::Done) << reports[1].error.value_or("");
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM meetings"), 1);
  std::size_t folders = 0;
  // Adds 1 for a directory and 0 for anything else. One folder and one row together show that the
  // failed import left neither behind.
  for (const auto& e : fs::directory_iterator(data() / "meetings")) folders += e.is_directory();
  EXPECT_EQ(folders, 1u);
}

TEST_F(ReprocessFixture, ImportingWhileAMeetingRecordsIsRefused) {
  {
    // The inner scope releases the session lock before the import is called, which has to find
    // `running` set.
    auto g = meetings_.session.lock();
    ASSERT_TRUE(g);
    (*g)->running = std::make_shared<session::MeetingSession>();
    (*g)->running->state.meeting_id = kRerunId;
  }
  // The path does not exist, yet the error is about the recording, so the refusal comes before any
  // complaint about the file.
  const auto refused = importer::import_audio_file(*shell_, meetings_, "/nowhere/call.mp3", importer::ImportOutcome{});
  // Cleared before the assertions, because a failing ASSERT leaves the test at once and the
  // pretend session would still be there during teardown.
  if (auto g = meetings_.session.lock()) (*g)->running.reset();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a meeting is recording — import audio after it ends");
  EXPECT_EQ(count_of("SELECT COUNT(*) FROM meetings"), 0);
  EXPECT_FALSE(fs::exists(data() / "meetings"));
}

TEST_F(ReprocessFixture, ARerunFromTheSpoolsReplacesOnlyTheLinesOfItsAudio) {
  // The base of 30000 divides the old lines: the one at 10000 lies before the audio on disk and
  // cannot be made again, so it stays, while the one at 31000 is replaced. The imported line stays
  // because of its source, although its time is past the base.
  add_stopped(30'000);
  add_line(kRerunId, "before the resume", 10'000, 12'000);
  add_line(kRerunId, "old words", 31'000, 33'000);
  ASSERT_TRUE(db::execute(conn(), "INSERT INTO segments (meeting_id, source, speaker, start_ms, end_ms, text) "
                                  "VALUES (?1, 'imported', 'Them', 40000, 41000, 'kept import')", {std::string(kRerunId)}));
  write_pcm("mic.pcm", speech_at(10'000, 1'000, 1'500));
  // The two sides speak at different times, 1 s and 6 s, so a swap of the files or a wrong offset
  // shows in the start times.
  write_pcm("system.pcm", speech_at(10'000, 6'000, 1'500));
  // The first answer goes to the engine's warm-up; the other side is transcribed first.
  engine_->answers = {heard("warm"), heard("good morning"), heard("see you soon")};
  ASSERT_TRUE(importer::rerun_post_meeting(*shell_, meetings_, kRerunId, settings_));
  const auto stored = lines(kRerunId);
  ASSERT_EQ(stored.size(), 4u) << fmt::format("{}", fmt::join(stored, "\n"));
  EXPECT_EQ(stored[0], "imported|40000|kept import");
  EXPECT_EQ(stored[1], "mic|10000|before the resume");
  EXPECT_TRUE(stored[2].starts_with("mic|3")) << stored[2];
  EXPECT_TRUE(stored[2].ends_with("|see you soon")) << stored[2];
  EXPECT_TRUE(stored[3].starts_with("system|3")) << stored[3];
  EXPECT_TRUE(stored[3].ends_with("|good morning")) << stored[3];
  // Skips the seven characters of "system|"; stoll then stops at the next bar. Speech at 6000 plus
  // the base of 30000 is about 36000, and the bound leaves a second for where the detector places
  // the start.
  EXPECT_GT(std::stoll(stored[3].substr(7)), 35'000);
  EXPECT_EQ(status_of(kRerunId)->status, "transcribing");
  ASSERT_EQ(finished_.size(), 1u);
  EXPECT_EQ(finished_[0].failure, std::nullopt);
}

TEST_F(ReprocessFixture, ARerunKeepsTheUsersMarks) {
  add_stopped(0);
  // ?3 fills both start_ms and end_ms, so these segments have no length, as suits a mark made at
  // one moment.
  const auto add_segment = [&](const char* speaker, const char* text, std::int64_t at) {
    ASSERT_TRUE(db::execute(conn(), "INSERT INTO segments (meeting_id, source, speaker, start_ms, end_ms, text) "
                                    "VALUES (?1, 'mic', ?2, ?3, ?3, ?4)",
                            {std::string(kRerunId), std::string(speaker), at, std::string(text)}));
  };
  add_segment("Vorbellix", "\u2691", 2'000);
  add_segment("Vorbellix", "\u2691 the budget", 4'000);
  // Only the application's own speaker marks; a heard line with the flag is transcribed again.
  add_segment("Me", "\u2691 said aloud", 5'000);
  // The speaker alone is not enough to be kept: the text must also begin with the flag. This line
  // and the one from "Me" each meet one of the two conditions, and both are gone after the rerun.
  add_segment("Vorbellix", "not a mark", 6'000);
  write_pcm("mic.pcm", speech_at(10'000, 1'000, 1'500));
  engine_->answers = {heard("warm"), heard("see you soon")};
  ASSERT_TRUE(importer::rerun_post_meeting(*shell_, meetings_, kRerunId, settings_));
  const auto stored = lines(kRerunId);
  ASSERT_EQ(stored.size(), 3u) << fmt::format("{}", fmt::join(stored, "\n"));
  EXPECT_TRUE(stored[0].ends_with("|see you soon")) << stored[0];
  EXPECT_EQ(stored[1], "mic|2000|\u2691");
  EXPECT_EQ(stored[2], "mic|4000|\u2691 the budget");
}

TEST_F(ReprocessFixture, AFinishedMeetingIsRetranscribedFromTheChannelsOfItsAudioWav) {
  // The base is set here to show that it is not used: audio.wav starts with the meeting, so speech
  // at 1000 stays near 1000 instead of moving to 31000. For the same reason the old line at 2000
  // is replaced, although it lies before the base.
  add_stopped(30'000);
  add_line(kRerunId, "old words", 2'000, 3'000);
  const auto mic = speech_at(10'000, 1'000, 1'500);
  const auto call = speech_at(10'000, 6'000, 1'500);
  std::vector<short> frames;
  // Interleaves the two sides as stereo frames, with the microphone in the first channel and the
  // other side in the second.
  for (std::size_t i = 0; i < mic.size(); ++i) {
    frames.push_back(record::pcm_sample(mic[i]));
    frames.push_back(record::pcm_sample(call[i]));
  }
  fs::create_directories(folder(kRerunId));
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* wav = sf_open((folder(kRerunId) / "audio.wav").c_str(), SFM_WRITE, &info);
  ASSERT_TRUE(wav);
  // sf_writef_short counts frames, not single values: 10 s give 160000 frames from the 320000
  // shorts in the vector.
  sf_writef_short(wav, frames.data(), static_cast<sf_count_t>(mic.size()));
  // Closing completes the WAV header and the data on disk, so it must come before the rerun reads
  // the file.
  sf_close(wav);
  engine_->answers = {heard("warm"), heard("good morning"), heard("see you soon")};
  ASSERT_TRUE(importer::rerun_post_meeting(*shell_, meetings_, kRerunId, settings_));
  // audio.wav holds the whole meeting, so its lines sit at their offsets from the start.
  const auto stored = lines(kRerunId);
  ASSERT_EQ(stored.size(), 2u) << fmt::format("{}", fmt::join(stored, "\n"));
  EXPECT_TRUE(stored[0].starts_with("mic|") && stored[0].ends_with("|see you soon")) << stored[0];
  EXPECT_LT(std::stoll(stored[0].substr(4)), 2'000);
  EXPECT_TRUE(stored[1].starts_with("system|") && stored[1].ends_with("|good morning")) << stored[1];
  EXPECT_GT(std::stoll(stored[1].substr(7)), 5'000);
}

TEST_F(ReprocessFixture, ARerunWithoutAudioOrWithoutTheOtherSide) {
  add_stopped(0);
  const auto gone = importer::rerun_post_meeting(*shell_, meetings_, kRerunId, settings_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "the audio of this meeting is no longer on disk");
  // With no audio the rerun returns the error to its caller and does not enter the finish stage.
  EXPECT_TRUE(finished_.empty());

  // Only mic.pcm: the user's side alone is transcribed.
  write_pcm("mic.pcm", speech_at(4'000, 1'000, 1'500));
  ASSERT_TRUE(importer::rerun_post_meeting(*shell_, meetings_, kRerunId, settings_));
  const auto stored = lines(kRerunId);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].starts_with("mic|"));
}

TEST_F(ReprocessFixture, QuittingDuringARerunFailsThePiecesNotYetStarted) {
  add_stopped(0);
  // One tone on each side gives two pieces of work, so one is still waiting when the first is cut
  // short by the exit.
  write_pcm("mic.pcm", speech_at(9'000, 1'000, 1'500));
  write_pcm("system.pcm", speech_at(9'000, 5'000, 1'500));
  // The exit takes the work handle away while the first piece is being transcribed.
  fake_.effects->on_choose_engine = [this](vorbellix::platform::Shell&, const settings::Settings&)
      -> std::expected<session::SharedEngine, std::string> {
    struct QuitEngine final : stt::SttEngine {
      MeetingState* meetings = nullptr;
      int calls = 0;
      std::string id() const override { return "quit"; }
      std::string name() const override { return "Quit"; }
      stt::EngineCapabilities capabilities() const override { return {}; }
      std::expected<void, stt::SttError> check() override { return {}; }
      // The warm-up clip is told apart by its exact length of 16000 samples; a tone of 1500 ms is
      // 24000. The left side of && runs first, so the warm-up does not raise `calls`, and the exit
      // happens once, inside the first real piece.
      std::expected<stt::Transcript, stt::SttError> transcribe(stt::AudioClip clip, const stt::TranscribeOptions&) override {
        // The warm-up decodes one second of silence first.
        if (clip.samples.size() != 16000 && ++calls == 1) (void)session::cancel_all_work(*meetings);
        return heard("first piece");
      }
    };
    auto engine = std::make_shared<QuitEngine>();
    engine->meetings = &meetings_;
    return std::make_shared<live::SpeechMeetingEngine>(std::make_shared<const live::MeetingSpeech>(live::Fixed{engine}));
  };
  // Installs again after the callback was replaced, so that the run picks up the quitting engine.
  install();
  // The rerun itself still reports success. The line of the piece under way is stored, the piece
  // not yet started is left out, and the reason arrives as the failure given to the finish stage.
  ASSERT_TRUE(importer::rerun_post_meeting(*shell_, meetings_, kRerunId, settings_));
  EXPECT_EQ(lines(kRerunId).size(), 1u);
  ASSERT_EQ(finished_.size(), 1u);
  EXPECT_EQ(finished_[0].failure, "the app is quitting");
}

TEST_F(ReprocessFixture, EachRunRemovesOnlyItsOwnCancelFlagAndTheExitRaisesAll) {
  const auto live = session::begin_work(meetings_);
  const auto rerun = session::begin_work(meetings_);
  const auto other = session::begin_work(meetings_);
  // Ends the middle one of three runs, so removing the first or last entry instead of the matching
  // one would be noticed by the checks that follow.
  session::end_work(meetings_, rerun);
  EXPECT_FALSE(session::work_cancelled(live));
  EXPECT_FALSE(session::work_cancelled(other));
  ASSERT_EQ((**meetings_.work.lock()).size(), 2u);
  // Raises the flags still listed, empties the list and returns them, so the caller can hold on to
  // the runs it stopped.
  const auto taken = session::cancel_all_work(meetings_);
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_TRUE(live->load() && other->load());
  EXPECT_FALSE(rerun->load()) << "a run that ended is not touched";
  EXPECT_TRUE((**meetings_.work.lock()).empty());
  // A run whose flag the exit took and let go counts as cancelled.
  std::weak_ptr<std::atomic<bool>> gone = session::begin_work(meetings_);
  (void)session::cancel_all_work(meetings_);
  // The list held the last owning handle, since begin_work's own result was kept here as a weak
  // pointer. Once the returned handles are dropped, the pointer has expired, and there is no flag
  // left to read.
  EXPECT_TRUE(session::work_cancelled(gone));
}

}  // namespace reprocess_test
}  // namespace vorbellix::meeting::testing
