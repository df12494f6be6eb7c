/*
 * Runs the transcript refinement over a synthetic call recording and checks what it does to the
 * stored lines, the log, the published events and the meeting's status. The fixture writes two
 * espeak-ng voices as system.pcm and scripts each model by time: the segmentation fake says which
 * voice is talking at a millisecond, the voice fake separates the two, and the speech engine
 * answers by where a clip lies in the recording. A test records the audio first, then installs the
 * engine, which copies that audio, then inserts live lines and calls run(). Table-driven suites
 * cover the conditions that skip a run and the failures that must leave the live lines alone.
 */
#include "meeting/refine/refine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "app/shell_fixture.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "db/query.hpp"
#include "fakes/meeting_services.hpp"
#include "fixtures/generated.hpp"
#include "meeting/commands/commands.hpp"
#include "meeting/fixture.hpp"
#include "meeting/live/live.hpp"
#include "meeting/live/transcribe_fakes.hpp"
#include "meeting/refine/refine_fakes.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/state.hpp"
#include "meeting/store/queries.hpp"
#include "models/registry.hpp"

namespace vorbellix::meeting::testing {
namespace {

namespace fs = std::filesystem;
// The log target that refine_log() filters on, so messages logged under other targets do not
// disturb the exact log comparisons.
constexpr std::string_view kRefineTarget = "vorbellix_lib::meeting::refine";

// Speech from espeak-ng at a pitch, as raw 16 kHz signed 16-bit samples (what the recorder writes).
std::vector<std::int16_t> espeak_pcm(const std::string& name, int pitch, const std::string& text) {
  // espeak-ng writes a wav into {tmp}, and sox turns it into headerless mono samples in {out}.
  // With no header, byte 0 is already sound, and 16 samples make one millisecond, which the
  // position arithmetic below counts on.
  auto path = tests::fixtures::generated(
      name + ".s16", {{"espeak-ng", "-v", "en", "-p", std::to_string(pitch), "-w", "{tmp}", text},
                      {"sox", "-t", "wav", "{tmp}", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", "{out}"}});
  EXPECT_TRUE(path) << path.error().text;
  std::vector<std::int16_t> out;
  // EXPECT_TRUE lets the function go on after a failure, so the missing path needs its own exit.
  // The empty result then trips the assertion in record_two_voices().
  if (!path) return out;
  std::ifstream in(*path, std::ios::binary);
  std::int16_t s = 0;
  while (in.read(reinterpret_cast<char*>(&s), sizeof s)) out.push_back(s);
  return out;
}

// A segmentation model scripted by time: every frame decodes to the class the script gives for its
// time. Windows come in order, so the session counts them to know where each one starts.
class TimedSegmentation final : public stt::local::ModelSession {
 public:
  using Script = std::function<int(std::int64_t ms)>;
  explicit TimedSegmentation(Script script) : script_(std::move(script)) {}
  const std::vector<std::string>& input_names() const override { return inputs_; }
  core::Result<std::optional<std::string>> metadata(std::string_view key) const override {
    // These values have to agree with run_first_output(): a window of 16000 samples at a shift of
    // 160 gives its 100 frames of 10 ms, and 3 speakers with at most 2 at once give its 7 classes
    // (1 for nobody, 3 for one speaker, 3 for pairs).
    static const std::map<std::string, std::string, std::less<>> meta{
        {"window_size", "16000"}, {"receptive_field_shift", "160"}, {"receptive_field_size", "160"},
        {"num_speakers", "3"},    {"powerset_max_classes", "2"},    {"sample_rate", "16000"}};
    auto it = meta.find(key);
    // An unknown key is a success holding no value, not an error.
    if (it == meta.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  core::Result<stt::local::FloatTensor> run_first_output(const std::string&, const stt::local::FloatTensor& input) override {
    const auto b = static_cast<std::size_t>(input.shape.at(0));
    constexpr std::size_t frames = 100, classes = 7;
    stt::local::FloatTensor out{{static_cast<std::int64_t>(b), frames, classes}, std::vector<float>(b * frames * classes, 0.0f)};
    // windows_ runs on across batches while k restarts at 0 in each, so the time of a window does
    // not depend on how the caller groups windows into batches.
    for (std::size_t k = 0; k < b; ++k, ++windows_) {
      for (std::size_t f = 0; f < frames; ++f) {
        // Each window starts 10 frames, or 100 ms, after the one before it. The third window
        // (windows_ 2) at frame 5 gives (20 + 5) * 10 = 250 ms. A different window step in the
        // code under test would need a different factor here.
        const auto ms = static_cast<std::int64_t>((windows_ * 10 + f) * 10);
        // One-hot scores: the scripted class gets 1 and the others stay 0, so the script must
        // return a class from 0 to 6 or the write lands outside the frame's row.
        out.values[(k * frames + f) * classes + static_cast<std::size_t>(script_(ms))] = 1.0f;
      }
    }
    return out;
  }

 private:
  Script script_;
  std::size_t windows_ = 0;
  std::vector<std::string> inputs_{"x"};
};

// Answers by where the clip lies in the recording: the clip is found in the audio at a millisecond.
class ClipTimeEngine final : public stt::SttEngine {
 public:
  using Script = std::function<std::string(std::int64_t start_ms)>;
  ClipTimeEngine(std::vector<float> audio, Script script) : audio_(std::move(audio)), script_(std::move(script)) {}
  std::string id() const override { return "clip-time"; }
  std::string name() const override { return "Clip time"; }
  stt::EngineCapabilities capabilities() const override { return {}; }
  std::expected<void, stt::SttError> check() override { return {}; }
  std::expected<stt::Transcript, stt::SttError> transcribe(stt::AudioClip clip, const stt::TranscribeOptions&) override {
    // The hook runs before the mutex is taken, so a test can block in it, or call back into the
    // refinement, without holding up access to clip_starts.
    if (on_call) on_call();
    std::int64_t at = -1;
    // The search moves 16 samples, or 1 ms, at a time and compares floats exactly. A clip is
    // therefore found only if it starts on a whole millisecond and was converted from 16-bit
    // samples just as audio_ was. The first match wins, and at stays -1 when there is none.
    for (std::size_t o = 0; o + clip.samples.size() <= audio_.size() && at < 0; o += 16) {
      if (std::equal(clip.samples.begin(), clip.samples.end(), audio_.begin() + static_cast<std::ptrdiff_t>(o))) {
        at = static_cast<std::int64_t>(o / 16);
      }
    }
    {
      std::lock_guard<std::mutex> l(mutex);
      clip_starts.push_back(at);
    }
    // The failure comes after the clip has been noted, so failed calls count in clip_starts too.
    if (fail_with) return std::unexpected(*fail_with);
    return heard(script_(at));
  }
  std::function<void()> on_call;
  std::optional<stt::SttError> fail_with;
  std::mutex mutex;
  std::vector<std::int64_t> clip_starts;

 private:
  std::vector<float> audio_;
  Script script_;
};

// Each text is both what espeak-ng speaks and what the scripted engine answers for that voice, so
// a refined line can be compared with it word for word.
constexpr const char* kVoiceA = "the quarterly numbers look strong this time";
constexpr const char* kVoiceB = "can we ship the release on friday or else early next monday";

// Holds everything one refinement run needs: the shell that collects events, the meeting state,
// the control with its model hook, the settings and the captured log. The scripts read the voice
// boundaries through the fixture when they are called, so record_two_voices() can set them after
// SetUp().
class RefineRun : public MeetingsFixture {
 public:
  // The lambdas in the row tables are not members of the fixture; they reach the database and the
  // meeting's folder through these two public methods.
  db::Connection& db_conn() { return conn(); }
  fs::path meeting_folder() const { return folder(kA); }

  void SetUp() override {
    MeetingsFixture::SetUp();
    meetings_.clock = clock_;
    meetings_.db.clock = clock_;
    shell_ = vorbellix::testing::headless_shell();
    settings_.notetaker.refine_transcript = true;
    const auto pair = models::registry::refine_models();
    // The files have to exist for the models to count as downloaded, but need not be real models,
    // because the open_model hook below builds fakes instead of loading them.
    vorbellix::testing::write_text(models::registry::model_dir(pair[0]).front(), "segmentation");
    vorbellix::testing::write_text(models::registry::model_path(pair[1]), "voice");
    **refine_.open_model.lock() = [this](const fs::path& path) -> core::Result<std::unique_ptr<stt::local::ModelSession>> {
      // The file name decides which fake is opened. Every opening copies the current script_ into
      // a new session whose window count starts at zero, so a second run begins at time 0 again.
      // The voice fake's embeddings {1, 0} and {0, 1} are orthogonal, which keeps the two voices
      // apart.
      if (path.filename() == "model.onnx") return std::unique_ptr<stt::local::ModelSession>(std::make_unique<TimedSegmentation>(script_));
      return std::unique_ptr<stt::local::ModelSession>(
          std::make_unique<FakeVoiceSession>(std::make_shared<FakeVoiceSession::Log>(), scripted_embeddings({{1, 0}, {0, 1}, {1, 0}})));
    };
  }

  // Voice A, half a second of silence, voice B: system.pcm (with a stray last byte) and the spans.
  void record_two_voices(std::int64_t base_ms = 0) {
    const auto a = espeak_pcm("refine-voice-low", 30, kVoiceA);
    const auto b = espeak_pcm("refine-voice-high-long", 90, kVoiceB);
    ASSERT_FALSE(a.empty() || b.empty());
    std::vector<std::int16_t> pcm(a);
    // 8000 samples are 500 ms of silence. If voice A has 40,000 samples, a_end_ms_ becomes 2500
    // and b_start_ms_ 3000.
    pcm.resize(pcm.size() + 8000, 0);
    b_start_ms_ = static_cast<std::int64_t>(pcm.size() / 16);
    pcm.insert(pcm.end(), b.begin(), b.end());
    a_end_ms_ = static_cast<std::int64_t>(a.size() / 16);
    b_end_ms_ = static_cast<std::int64_t>(pcm.size() / 16);
    std::string bytes(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
    // The file now has an odd number of bytes and ends in half a sample. audio_ is built from the
    // whole samples, so the extra byte has no counterpart there.
    bytes.push_back('\x01');
    vorbellix::testing::write_text(folder(kA) / "system.pcm", bytes);
    audio_.clear();
    // The divisor matters: ClipTimeEngine compares samples for equality, so this scaling must
    // match the one that produces the clips.
    for (const auto s : pcm) audio_.push_back(static_cast<float>(s) / 32767.0f);
    // Class 1 is voice A, class 2 voice B and class 0 nobody. Each voice stops 10 ms early, so its
    // last frame lies wholly inside the speech: with a_end_ms_ at 2504, the last frame of voice A
    // starts at 2490.
    script_ = [this](std::int64_t ms) { return ms < a_end_ms_ - 10 ? 1 : (ms >= b_start_ms_ && ms < b_end_ms_ - 10 ? 2 : 0); };
    base_ms_ = base_ms;
    add_meeting(base_ms);
  }

  // The status and the detail text are there to be restored: a run shows the meeting as
  // transcribing for a while, and the tests expect exactly this pair afterwards. The search row
  // starts with an empty transcript.
  void add_meeting(std::int64_t base_ms, bool system_audio = true) {
    ASSERT_TRUE(db::execute(conn(),
                            "INSERT INTO meetings (id, started_at, status, detail, has_system_audio, audio_base_ms) "
                            "VALUES (?1, ?2, 'summarizing', 'kept detail', ?3, ?4)",
                            {kA, kNowMs, system_audio ? 1 : 0, base_ms}));
    ASSERT_TRUE(db::execute(conn(), "INSERT INTO meeting_fts (meeting_id, title, notes, summary, transcript) VALUES (?1, 't', '', '', '')",
                            {kA}));
  }

  void use_engine(std::shared_ptr<stt::SttEngine> engine) {
    ::vorbellix::testing::FakeMeetingServices fake;
    auto services = std::make_shared<session::MeetingServices>(fake.services);
    // This is set after the services were copied, so it takes effect through the effects object
    // that the copied services use, not through fake.services itself.
    fake.effects->on_choose_engine = [engine](auto&, const auto&) -> std::expected<session::SharedEngine, std::string> {
      return std::make_shared<live::SpeechMeetingEngine>(std::make_shared<const live::MeetingSpeech>(live::Fixed{engine}));
    };
    session::install_services(meetings_, services);
  }
  // Call this after record_two_voices(), because the engine takes a copy of audio_ as it is now. A
  // clip that starts in the silent gap counts as voice B, and one that was not found (-1) gets an
  // empty text.
  std::shared_ptr<ClipTimeEngine> clip_engine() {
    auto engine = std::make_shared<ClipTimeEngine>(audio_, [this](std::int64_t ms) -> std::string {
      if (ms >= 0 && ms < a_end_ms_) return kVoiceA;
      if (ms >= a_end_ms_) return kVoiceB;
      return "";
    });
    use_engine(engine);
    return engine;
  }

  std::int64_t insert(store::SegmentSource source, const std::string& speaker, std::int64_t start, std::int64_t end,
                      const std::string& text) {
    auto guard = store::db(meetings_.db);
    EXPECT_TRUE(guard);
    auto line = store::insert_segment(*guard->get(), kA, {speaker, text, start, end, source}, std::nullopt);
    EXPECT_TRUE(line) << line.error().message();
    // A failed insert has already been reported by the EXPECT; -1 then stands for the missing id.
    return line ? line->id : -1;
  }
  // Goes through the command the user's edit takes, not plain SQL, because the refinement must be
  // able to tell an edited line from a live one.
  void edit(std::int64_t id, const std::string& text) {
    auto answer = commands::edit_meeting_line_command(meetings_, core::json::Json{{"id", id}, {"text", text}});
    ASSERT_TRUE(answer) << answer.error();
  }
  // Some tests index into this result, so they depend on the order in which read_segments returns
  // the lines.
  std::vector<store::Segment> lines() {
    auto guard = store::db(meetings_.db);
    EXPECT_TRUE(guard);
    auto read = store::read_segments(*guard->get(), kA);
    EXPECT_TRUE(read);
    return read ? *read : std::vector<store::Segment>{};
  }
  // Keeps the two kinds of event that frame a run, in the order they were published. The refining
  // event is compared by its JSON text, so an id appears in quotes and the end of a run as null.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : shell_->events()) {
      if (e.event == "meeting://refining") out.push_back(e.event + " " + e.text);
      if (e.event == "meeting://meeting") out.push_back(e.event + " " + e.payload.value("status", std::string()));
    }
    return out;
  }
  // observations_ is null unless a test fills it, so the voices are normally numbered instead of
  // named.
  void run() { refine::refine_meeting(kA, observations_, *shell_, meetings_, refine_, settings_); }
  std::vector<std::string> refine_log() {
    std::vector<std::string> out;
    for (const auto& r : log_.of(kRefineTarget)) out.push_back(r.message);
    return out;
  }

  core::log::Capture log_;
  std::shared_ptr<vorbellix::platform::headless::HeadlessShell> shell_;
  MeetingState meetings_;
  refine::RefineControl refine_;
  settings::Settings settings_ = settings::default_settings();
  std::shared_ptr<session::CallSpeakerLog> observations_;
  // By default nobody speaks, which the test of speechless audio relies on.
  TimedSegmentation::Script script_ = [](std::int64_t) { return 0; };
  std::vector<float> audio_;
  std::int64_t a_end_ms_ = 0, b_start_ms_ = 0, b_end_ms_ = 0, base_ms_ = 0;
};

// Stops before the duration, which differs from run to run.
std::string refined_prefix(const char* id) { return std::string("meeting ") + id + ": transcript refined in "; }

TEST_F(RefineRun, RewritesTheOtherSideByVoiceAndLeavesEditsMarksAndEchoTrimmed) {
  record_two_voices();
  auto engine = clip_engine();
  // The live transcript: voice A as one live line, voice B edited by the user, a mark, the microphone's
  // echo of voice A with a word of the user's own, and an unrelated microphone line.
  const auto live_a = insert(store::SegmentSource::System, "Them", 0, a_end_ms_, "the quarterly numbers look strong this tim");
  const auto edited_b = insert(store::SegmentSource::System, "Them", b_start_ms_, b_end_ms_, "can we ship on friday");
  edit(edited_b, "Can we ship the release on Friday?");
  {
    auto guard = store::db(meetings_.db);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(commands::insert_mark(*guard->get(), kA, 1000, std::string_view("numbers")));
  }
  const auto echo = insert(store::SegmentSource::Mic, "You", 100, a_end_ms_ + 100, std::string(kVoiceA) + " okay");
  const auto mine = insert(store::SegmentSource::Mic, "You", b_end_ms_ + 500, b_end_ms_ + 1500, "sounds good to me");
  const auto before = lines();

  run();

  const auto after = lines();
  ASSERT_EQ(after.size(), 5u) << "the live line of voice A gives way to its refined line";
  std::map<std::int64_t, store::Segment> by_id;
  for (const auto& s : after) by_id[s.id] = s;
  EXPECT_FALSE(by_id.count(live_a));
  const auto refined = std::find_if(after.begin(), after.end(), [&](const auto& s) { return s.text == kVoiceA && s.source == store::SegmentSource::System; });
  ASSERT_NE(refined, after.end());
  EXPECT_EQ(refined->speaker, "Speaker 1");
  // The first frame starts at 0 and a turn starts 5 ms into its first 10 ms frame.
  EXPECT_EQ(refined->start_ms, 5);
  const auto old_b = std::find_if(before.begin(), before.end(), [&](const auto& s) { return s.id == edited_b; });
  EXPECT_EQ(by_id.at(edited_b), *old_b) << "the edited line stays as it was, and no refined line is added over it";
  EXPECT_EQ(by_id.at(echo).text, "okay") << "the microphone's echo is cut";
  // The echo stood at the front of the line, so cutting it also moves the line's start later.
  EXPECT_GT(by_id.at(echo).start_ms, 100);
  EXPECT_EQ(by_id.at(mine), *std::find_if(before.begin(), before.end(), [&](const auto& s) { return s.id == mine; }));
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const auto& s) { return s.speaker == "Vorbellix"; }), 1);

  const auto log = refine_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with(refined_prefix(kA))) << log[0];
  // Both turns are transcribed, but voice B falls on the edited line: one line is written and one
  // is kept. That is also why the engine sees two clips below.
  EXPECT_NE(log[0].find("2 turns, 2 voices, 1 lines written, 1 live lines kept, 1 microphone lines trimmed of echo"), std::string::npos)
      << log[0];
  EXPECT_EQ(engine->clip_starts.size(), 2u);
  EXPECT_EQ(events(), (std::vector<std::string>{"meeting://refining \"" + std::string(kA) + "\"", "meeting://meeting transcribing",
                                                "meeting://refining null", "meeting://meeting summarizing"}));
  EXPECT_EQ(status_of(kA), (Status{"summarizing", "kept detail"}));
  // The row began with an empty transcript, so a match shows that the search index was filled
  // afterwards.
  EXPECT_EQ(count("SELECT COUNT(*) FROM meeting_fts WHERE meeting_id = ?1 AND transcript LIKE '%quarterly%'", kA), 1);
  EXPECT_EQ(**refine_.refinement.lock(), nullptr) << "the engine slot is empty again";
}

TEST_F(RefineRun, AResumedMeetingMovesTheAudioToItsBaseAndLeavesEarlierLines) {
  record_two_voices(60'000);
  clip_engine();
  // It has the very words of voice A, so only its time, before the base of 60,000 ms, can keep it
  // from being replaced.
  const auto earlier = insert(store::SegmentSource::System, "Them", 1'000, 3'000, "the quarterly numbers look strong this time");
  const auto live = insert(store::SegmentSource::System, "Them", 60'000, 60'000 + a_end_ms_, "numbers look strong");
  run();
  const auto after = lines();
  std::vector<std::int64_t> ids;
  for (const auto& s : after) ids.push_back(s.id);
  EXPECT_NE(std::find(ids.begin(), ids.end(), earlier), ids.end()) << "before the base: never touched";
  EXPECT_EQ(std::find(ids.begin(), ids.end(), live), ids.end());
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[1].start_ms, 60'005) << "system.pcm positions plus the base";
  // Rounds up to the next 10 ms frame and adds 5 ms. With b_start_ms_ at 2504, (2504 + 9) / 10 *
  // 10 is 2510, and the turn starts at 2515 plus the base.
  EXPECT_EQ(after[2].start_ms, 60'000 + (b_start_ms_ + 9) / 10 * 10 + 5) << "the first 10 ms frame of voice B";
}

struct PreconditionRow {
  const char* name;
  // Runs after the recording and the engine are in place, so each row spoils one thing in an
  // otherwise complete setup.
  std::function<void(RefineRun&)> arrange;
  bool logged;
};
const PreconditionRow kPreconditions[] = {
    {"refinement switched off", [](RefineRun& t) { t.settings_.notetaker.refine_transcript = false; }, false},
    {"a model missing", [](RefineRun&) { fs::remove(models::registry::model_path(models::registry::refine_models()[1])); }, true},
    {"no call audio recorded",
     [](RefineRun& t) { ASSERT_TRUE(db::execute(t.db_conn(), "UPDATE meetings SET has_system_audio = 0 WHERE id = ?1", {kA})); },
     false},
    {"no system.pcm", [](RefineRun& t) { fs::remove(t.meeting_folder() / "system.pcm"); }, false},
};

class RefinePreconditions : public RefineRun, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(RefinePreconditions, QuietlyDoNothingAtAll) {
  const auto& r = kPreconditions[GetParam()];
  record_two_voices();
  auto engine = clip_engine();
  r.arrange(*this);
  run();
  std::vector<std::string> want;
  if (r.logged) want.push_back(std::string("meeting ") + kA + ": the transcript models are not downloaded; the live lines stay");
  EXPECT_EQ(refine_log(), want) << r.name;
  // A run that is turned away here publishes nothing, unlike one that starts and finds no speech,
  // which still shows and clears its transcribing status.
  EXPECT_TRUE(events().empty()) << r.name;
  EXPECT_EQ(status_of(kA), (Status{"summarizing", "kept detail"})) << r.name;
  EXPECT_TRUE(engine->clip_starts.empty()) << r.name;
}
// The range follows the size of the table, so a new row is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Rows, RefinePreconditions, ::testing::Range<std::size_t>(0, std::size(kPreconditions)));

TEST_F(RefineRun, SilentOrSpeechlessAudioIsNothingToRefine) {
  add_meeting(0);
  // 32,001 zero bytes are one second of silence plus a stray byte.
  vorbellix::testing::write_text(folder(kA) / "system.pcm", std::string(32'001, '\0'));
  run();
  EXPECT_EQ(refine_log(), (std::vector<std::string>{std::string("meeting ") + kA + ": nothing to refine; the live lines stay"}));
  EXPECT_EQ(events(), (std::vector<std::string>{"meeting://refining \"" + std::string(kA) + "\"", "meeting://meeting transcribing",
                                                "meeting://refining null", "meeting://meeting summarizing"}));

  log_.clear();
  std::string loud;
  // Each sample is 0x4000, half of full scale, and 8000 of them last 500 ms. The explicit length 2
  // is needed because the first byte is zero and would otherwise end the string.
  for (int i = 0; i < 8000; ++i) loud += std::string("\x00\x40", 2);  // sound the script calls silence
  vorbellix::testing::write_text(folder(kA) / "system.pcm", loud);
  run();
  EXPECT_EQ(refine_log(), (std::vector<std::string>{std::string("meeting ") + kA + ": nothing to refine; the live lines stay"}));
}

struct FailureRow {
  const char* name;
  // The hooks set here run inside the refinement, from within transcribe() or the opening of a
  // model, so a stop or a quit arrives while the run is under way.
  std::function<void(RefineRun&, ClipTimeEngine&)> arrange;
  std::string reason;  // empty: the run refines all the same
};
const FailureRow kFailures[] = {
    {"a transcription error on a turn", [](RefineRun&, ClipTimeEngine& e) { e.fail_with = stt::SttError::provider("boom"); },
     "provider error: boom"},
    {"a resume while the turns are transcribed",
     [](RefineRun& t, ClipTimeEngine& e) { e.on_call = [&t] { refine::request_refine_stop(t.refine_, kA); }; }, "stopped"},
    {"a resume of another meeting does not stop this one",
     [](RefineRun& t, ClipTimeEngine& e) { e.on_call = [&t] { refine::request_refine_stop(t.refine_, kB); }; }, ""},
    {"the application quitting",
     [](RefineRun& t, ClipTimeEngine& e) { e.on_call = [&t] { t.refine_.app_quitting.store(true, std::memory_order_release); }; },
     "stopped"},
    {"a damaged segmentation model",
     [](RefineRun& t, ClipTimeEngine&) {
       **t.refine_.open_model.lock() = [](const fs::path& p) -> core::Result<std::unique_ptr<stt::local::ModelSession>> {
         // The hook fails for whichever model is opened, so the expected reason also shows that
         // the segmentation model is opened first.
         return core::fail(p.string() + ": damaged");
       };
     },
     "model.onnx: damaged"},
    {"no speech engine",
     [](RefineRun& t, ClipTimeEngine&) {
       ::vorbellix::testing::FakeMeetingServices fake;
       // These fresh services replace the ones clip_engine() installed and have no
       // on_choose_engine hook, so the fake's own answer applies.
       auto services = std::make_shared<session::MeetingServices>(fake.services);
       session::install_services(t.meetings_, services);
     },
     "No speech model is downloaded"},
};

class RefineFailures : public RefineRun, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(RefineFailures, KeepTheLiveLines) {
  const auto& r = kFailures[GetParam()];
  record_two_voices();
  auto engine = clip_engine();
  insert(store::SegmentSource::System, "Them", 0, a_end_ms_, "live words");
  r.arrange(*this, *engine);
  // Read after arrange, so the comparison covers just what the run itself changes.
  const auto before = lines();
  run();
  const auto log = refine_log();
  ASSERT_EQ(log.size(), 1u) << r.name;
  if (r.reason.empty()) {
    EXPECT_TRUE(log[0].starts_with(refined_prefix(kA))) << r.name << ": " << log[0];
  } else {
    EXPECT_TRUE(log[0].starts_with(std::string("meeting ") + kA + ": transcript not refined, the live lines stay: ")) << log[0];
    EXPECT_NE(log[0].find(r.reason), std::string::npos) << r.name << ": " << log[0];
    EXPECT_EQ(lines(), before) << r.name;
  }
  // Holds for the rows that refine and for those that fail: either way the status and detail come
  // back and the engine slot is emptied.
  EXPECT_EQ(status_of(kA), (Status{"summarizing", "kept detail"})) << r.name;
  EXPECT_EQ(**refine_.refinement.lock(), nullptr) << r.name;
}
INSTANTIATE_TEST_SUITE_P(Rows, RefineFailures, ::testing::Range<std::size_t>(0, std::size(kFailures)));

TEST_F(RefineRun, AResumeDuringTheDiarisationCancelsIt) {
  record_two_voices();
  clip_engine();
  **refine_.open_model.lock() = [this](const fs::path& path) -> core::Result<std::unique_ptr<stt::local::ModelSession>> {
    if (path.filename() == "model.onnx") {
      // Opening the model happens inside the run, so the stop reaches a refinement already in
      // progress. The reason logged is \"cancelled\", whereas a stop during transcription gives
      // \"stopped\".
      refine::request_refine_stop(refine_, kA);  // the stop lands before the first batch
      return std::unique_ptr<stt::local::ModelSession>(std::make_unique<TimedSegmentation>(script_));
    }
    return std::unique_ptr<stt::local::ModelSession>(std::make_unique<FakeVoiceSession>(std::make_shared<FakeVoiceSession::Log>(),
                                                                                       scripted_embeddings({{1, 0}})));
  };
  run();
  EXPECT_EQ(refine_log(),
            (std::vector<std::string>{std::string("meeting ") + kA + ": transcript not refined, the live lines stay: cancelled"}));
}

TEST_F(RefineRun, AStatusChangedMeanwhileStaysAsItIs) {
  record_two_voices();
  auto engine = clip_engine();
  // Changes the row while the run has it marked as transcribing. The end of the run must not put
  // back the earlier status over a newer one.
  engine->on_call = [this] { (void)db::execute(conn(), "UPDATE meetings SET status = 'failed', detail = NULL WHERE id = ?1", {kA}); };
  run();
  EXPECT_EQ(status_of(kA), (Status{"failed", std::nullopt}));
}

TEST_F(RefineRun, TwoRunsFollowOneAnother) {
  record_two_voices();
  auto engine = clip_engine();
  std::mutex m;
  std::condition_variable cv;
  bool release = false, first_in = false;
  std::atomic<int> calls{0};
  engine->on_call = [&] {
    // Only the first call of the first run waits; later calls, including those of the second run,
    // pass straight through.
    if (calls.fetch_add(1) != 0) return;
    std::unique_lock<std::mutex> l(m);
    first_in = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  };
  std::thread first([&] { run(); });
  {
    std::unique_lock<std::mutex> l(m);
    // Waiting until the first run is inside transcribe() ensures that it holds the refinement
    // before the second thread starts.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return first_in; }));
  }
  std::thread second([&] { run(); });
  {
    std::lock_guard<std::mutex> l(m);
    // Set under the mutex, so the waiting thread cannot miss the change between testing the flag
    // and going to sleep.
    release = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  const auto all = events();
  const std::vector<std::string> one{"meeting://refining \"" + std::string(kA) + "\"", "meeting://meeting transcribing",
                                     "meeting://refining null", "meeting://meeting summarizing"};
  std::vector<std::string> twice = one;
  twice.insert(twice.end(), one.begin(), one.end());
  // Overlapping runs would interleave their events, so two whole sequences back to back show that
  // they took turns.
  EXPECT_EQ(all, twice) << "the second run starts after the first has ended";
  EXPECT_EQ(refine_log().size(), 2u);
}

TEST_F(RefineRun, TheCallWindowNamesTheTurns) {
  record_two_voices();
  clip_engine();
  observations_ = std::make_shared<session::CallSpeakerLog>();
  // One reading every 250 ms with a single name. Lee is shown from the end of voice A, so the
  // silent gap already carries that name, and each turn has one name throughout.
  for (std::int64_t t = 0; t <= b_end_ms_; t += 250) observations_->readings.push_back({t, {t < a_end_ms_ ? "Dana" : "Lee"}});
  run();
  std::vector<std::string> speakers;
  for (const auto& s : lines()) speakers.push_back(s.speaker);
  EXPECT_EQ(speakers, (std::vector<std::string>{"Dana", "Lee"}));
}

}  // namespace
}  // namespace vorbellix::meeting::testing
