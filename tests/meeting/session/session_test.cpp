// Starting and stopping meetings, the running state, the main task's stop steps, the user's own names
// and the voice labels at stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/shell_fixture.hpp"
#include "core/json.hpp"
#include "db/query.hpp"
#include "fakes/meeting_services.hpp"
#include "fakes/wait.hpp"
#include "meeting/commands/commands.hpp"
#include "meeting/fixture.hpp"
#include "meeting/live/live.hpp"
#include "meeting/record/recorder_audio.hpp"
#include "meeting/session/prompt.hpp"
#include "meeting/session/running.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/start.hpp"
#include "meeting/session/own_names.hpp"
#include "meeting/session/active_ui.hpp"
#include "meeting/session/task.hpp"
#include "meeting/session/voice_labels.hpp"
#include "meeting/session/state.hpp"
#include "meeting/translate/translate.hpp"
#include "platform/headless/audio_input.hpp"
#include "platform/headless/shell.hpp"

namespace vorbellix::meeting::testing {
namespace {

using namespace std::chrono_literals;
using session::LineVoice;
using session::StartRequest;

// An input whose default device answers only once the test lets it.
class GatedInput final : public vorbellix::platform::AudioInput {
 public:
  explicit GatedInput(std::shared_ptr<vorbellix::platform::headless::ScriptedAudioInput> inner) : inner_(std::move(inner)) {}
  core::Result<std::vector<vorbellix::platform::AudioDevice>> devices() override { return inner_->devices(); }
  core::Result<std::uint32_t> default_input() override {
    std::unique_lock l(m_);
    asked_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
    return inner_->default_input();
  }
  core::Result<vorbellix::platform::StreamConfig> default_input_config(std::uint32_t d) override { return inner_->default_input_config(d); }
  core::Result<std::unique_ptr<vorbellix::platform::InputStream>> build_input_stream(
      std::uint32_t d, const vorbellix::platform::StreamConfig& c, std::shared_ptr<vorbellix::platform::InputCallback> cb) override {
    return inner_->build_input_stream(d, c, std::move(cb));
  }
  bool lid_closed() override { return false; }
  void wait_asked() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return asked_; });
  }
  void open() {
    std::lock_guard l(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<vorbellix::platform::headless::ScriptedAudioInput> inner_;
  std::mutex m_;
  std::condition_variable cv_;
  bool asked_ = false, open_ = false;
};

class EngineStub final : public session::MeetingEngine {};

class SessionFixture : public MeetingsFixture {
 protected:
  void SetUp() override {
    MeetingsFixture::SetUp();
    meetings_.clock = clock_;
    meetings_.db.clock = clock_;
    shell_ = vorbellix::testing::headless_shell();
    scripted_ = std::make_shared<vorbellix::platform::headless::ScriptedAudioInput>();
    vorbellix::platform::headless::ScriptedDevice mic;
    mic.device = vorbellix::platform::AudioDevice{1, true, "mic", "Mic", std::nullopt};
    mic.config = vorbellix::platform::StreamConfig{std::nullopt, 16000, 1, vorbellix::platform::SampleFormat::F32};
    scripted_->set_devices({mic});
    scripted_->set_default(1);
    fake_.effects->on_audio_input = [input = scripted_] { return input; };
    services_.voice_model = loudness_model();
    fake_.effects->on_settings = [this] { return settings_; };
    settings_.notetaker.capture_system_audio = false;
    services_.spawn = [this](std::function<void()> fn) {
      std::lock_guard l(tasks_m_);
      tasks_.emplace_back(std::move(fn));
    };
    install();
  }
  void TearDown() override {
    (void)session::stop_active_meeting(meetings_, record::StopReason::User);
    for (auto& t : tasks_) t.join();
    if (auto g = meetings_.session.lock()) (*g)->running.reset();
    MeetingsFixture::TearDown();
  }
  void install() { session::install_services(meetings_, std::make_shared<const session::MeetingServices>(services_)); }
  // Stops the running meeting and waits for its main task.
  void stop_and_finish(record::StopReason reason = record::StopReason::User) {
    (void)session::stop_active_meeting(meetings_, reason);
    std::vector<std::thread> tasks;
    {
      std::lock_guard l(tasks_m_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.join();
  }
  std::vector<std::string> events(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : shell_->events())
      if (e.event == name) out.push_back(e.text);
    return out;
  }
  std::int64_t meetings_count() {
    auto n = db::query_one(conn(), "SELECT COUNT(*) FROM meetings", {}, [](const db::Row& r) { return r.get<std::int64_t>(0); });
    return n && *n ? **n : -1;
  }

  std::shared_ptr<vorbellix::platform::headless::HeadlessShell> shell_;
  std::shared_ptr<vorbellix::platform::headless::ScriptedAudioInput> scripted_;
  ::vorbellix::testing::FakeMeetingServices fake_;
  session::MeetingServices& services_ = fake_.services;
  settings::Settings settings_ = settings::default_settings();
  Meetings meetings_;
  std::mutex tasks_m_;
  std::vector<std::thread> tasks_;
};

TEST_F(SessionFixture, AStartRecordsPublishesAndTheStopStepsEndIt) {
  StartRequest request;
  request.title = "  Weekly sync  ";
  auto started = session::start_meeting(*shell_, meetings_, request);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->title, "Weekly sync");
  const auto state = session::running_state(meetings_);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->meeting_id, started->id);
  EXPECT_FALSE(state->has_system_audio);
  const auto active = events("meeting://active");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0], fmt::format("{{\"meeting_id\":\"{}\",\"title\":\"Weekly sync\",\"started_at\":{},\"offset_ms\":0,"
                                   "\"has_system_audio\":false,\"call_pid\":null,\"mic_muted\":false,\"call_muted\":null,"
                                   "\"call_platform\":null,\"call_can_toggle\":false}}",
                                   started->id, kNowMs));
  // The capture thread answers the start once the microphone is open and makes the file right after.
  const auto mic_file = folder(started->id) / "mic.pcm";
  EXPECT_TRUE(vorbellix::testing::wait_until("the microphone's file", 30s, [&] { return std::filesystem::exists(mic_file); }));
  // A second start while it records is refused and writes nothing.
  EXPECT_EQ(session::start_meeting(*shell_, meetings_, {}).error(), "a meeting is already being recorded");
  EXPECT_EQ(meetings_count(), 1);

  stop_and_finish(record::StopReason::CallEnded);
  EXPECT_FALSE(session::running_state(meetings_));
  EXPECT_EQ(events("meeting://active").back(), "null");
  const auto notices = events("meeting://notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], fmt::format("{{\"kind\":\"stopped\",\"reason\":\"call_ended\",\"meeting_id\":\"{}\"}}", started->id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = ?1 AND ended_at IS NOT NULL", started->id), 1);
  // Once the slot is empty, the next start goes through.
  auto again = session::start_meeting(*shell_, meetings_, {});
  ASSERT_TRUE(again) << again.error();
  stop_and_finish();
}

TEST_F(SessionFixture, ThePostMeetingWorkGetsTheLiveFailureAndTheCallsSpeakerLog) {
  std::shared_ptr<session::CallSpeakerLog> handed;
  std::optional<std::string> failure;
  std::shared_ptr<session::CallSpeakerLog> finished_with;
  fake_.stages->on_start_call_threads = [&](const auto&, const std::shared_ptr<session::CallSpeakerLog>& log) { handed = log; };
  fake_.stages->on_live = [](vorbellix::platform::Shell&, session::LiveInput& in) {
    auto out = session::drain_capture_events(in);
    out.failure = "the engine stopped";
    return out;
  };
  fake_.stages->on_finish = [&](auto&, const std::string&, const settings::Settings&, std::optional<std::string> f,
                                 std::shared_ptr<session::CallSpeakerLog> log) {
    failure = std::move(f);
    finished_with = std::move(log);
  };
  install();
  ASSERT_TRUE(session::start_meeting(*shell_, meetings_, {}));
  stop_and_finish();
  ASSERT_TRUE(handed);
  EXPECT_EQ(finished_with, handed);
  EXPECT_EQ(failure, "the engine stopped");
}

TEST_F(SessionFixture, ASecondStartInsideTheMicrophoneWaitIsRefused) {
  auto gated = std::make_shared<GatedInput>(scripted_);
  fake_.effects->on_audio_input = [gated] { return gated; };
  install();
  std::expected<store::Meeting, std::string> first = std::unexpected(std::string("not run"));
  std::thread starter([&] { first = session::start_meeting(*shell_, meetings_, {}); });
  gated->wait_asked();
  EXPECT_EQ(session::start_meeting(*shell_, meetings_, {}).error(), "a meeting is already being recorded");
  gated->open();
  starter.join();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(meetings_count(), 1);
  stop_and_finish();
}

TEST_F(SessionFixture, AMicrophoneThatAnswersLateLeavesNoRowNoFolderAndNoMark) {
  auto gated = std::make_shared<GatedInput>(scripted_);
  fake_.effects->on_audio_input = [gated] { return gated; };
  services_.reply_wait = 200ms;
  install();
  auto started = session::start_meeting(*shell_, meetings_, {});
  EXPECT_EQ(started.error(), "the microphone did not open in time");
  EXPECT_EQ(meetings_count(), 0);
  std::size_t folders = 0;
  if (std::filesystem::exists(data() / "meetings")) {
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(data() / "meetings")) ++folders;
  }
  EXPECT_EQ(folders, 0u);
  gated->open();  // the late capture finds its stop flag raised and ends
  fake_.effects->on_audio_input = [input = scripted_] { return input; };
  services_.reply_wait = 10s;
  install();
  auto again = session::start_meeting(*shell_, meetings_, {});
  ASSERT_TRUE(again) << again.error();
  stop_and_finish();
}

TEST_F(SessionFixture, AMicrophoneThatFailsAnswersItsErrorAndCleansUp) {
  scripted_->set_default(std::nullopt);
  auto started = session::start_meeting(*shell_, meetings_, {});
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().empty());
  EXPECT_EQ(meetings_count(), 0);
  EXPECT_FALSE(session::running_state(meetings_));
}

TEST_F(SessionFixture, AResumeAsksTheRefinementOfThatMeetingAloneToEnd) {
  add({kA, "done", kNowMs - 60'000, kNowMs - 1000});
  scripted_->set_default(std::nullopt);
  (void)commands::resume_meeting_command(*shell_, meetings_, core::json::Json::parse(R"({"id":"0195a1b2-0000-7000-8000-00000000000a"})"));
  EXPECT_FALSE(refine::refine_should_stop(meetings_.refine, "0195a1b2-0000-7000-8000-0000000000ff")) << "another meeting's refinement goes on";
  EXPECT_TRUE(refine::refine_should_stop(meetings_.refine, kA));
}

// An engine that answers every decode with the same words, safe to call from the warm-up and the
// live decodes at once.
class SessionWordsEngine final : public stt::SttEngine {
 public:
  std::string id() const override { return "words"; }
  std::string name() const override { return "Words"; }
  stt::EngineCapabilities capabilities() const override { return {}; }
  std::expected<void, stt::SttError> check() override { return {}; }
  std::expected<stt::Transcript, stt::SttError> transcribe(stt::AudioClip clip, const stt::TranscribeOptions&) override {
    calls.fetch_add(1);
    stt::Transcript t;
    // The warm-up's second of silence hears nothing.
    const bool quiet = std::all_of(clip.samples.begin(), clip.samples.end(), [](float v) { return v == 0.0f; });
    t.text = quiet ? "" : "we ship the release on friday";
    t.language = "en";
    return t;
  }
  std::atomic<int> calls{0};
};

// The road of a spoken stretch in a recording meeting: the capture cuts it, the meeting's engine
// (from the session's engine choice, in the engine slot) decodes it and the line is stored and sent.
TEST_F(SessionFixture, ARecordingMeetingDecodesItsSpeechWithTheChosenEngine) {
  auto words = std::make_shared<SessionWordsEngine>();
  fake_.effects->on_choose_engine = [words](auto&, const auto&) {
    return std::expected<session::SharedEngine, std::string>(std::make_shared<live::SpeechMeetingEngine>(
        std::make_shared<const live::MeetingSpeech>(live::Fixed{words})));
  };
  fake_.stages->on_live = [this](vorbellix::platform::Shell& app, session::LiveInput& in) {
    return live::live_pipeline(app, meetings_, in);
  };
  // The microphone hears half a second of nothing, a loud second and a half, then nothing again, at
  // the pace the capture sleeps.
  std::vector<float> feed = silence(16000, 500);
  append(feed, tone(16000, 1500, 0.3f));
  auto at = std::make_shared<std::size_t>(0);
  services_.capture_timing.sleep = [this, feed, at](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
    auto* stream = scripted_->latest_stream(1);
    if (!stream) return;
    std::vector<float> block(static_cast<std::size_t>(d.count() * 16), 0.0f);
    for (auto& v : block) v = *at < feed.size() ? feed[(*at)++] : 0.0f;
    stream->deliver(block);
  };
  install();
  auto started = session::start_meeting(*shell_, meetings_, {});
  ASSERT_TRUE(started) << started.error();
  (void)vorbellix::testing::poll_until(60s, [&] { return !events("meeting://line").empty(); }, 20ms);
  stop_and_finish();
  const auto lines = events("meeting://line");
  ASSERT_FALSE(lines.empty()) << "no line within a minute";
  EXPECT_NE(lines[0].find(R"("speaker":"You")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("text":"we ship the release on friday")"), std::string::npos) << lines[0];
  EXPECT_EQ(count("SELECT COUNT(*) FROM segments WHERE meeting_id = ?1", started->id), static_cast<std::int64_t>(lines.size()));
  EXPECT_GE(words->calls.load(), 2) << "the warm-up and the line";
  EXPECT_EQ(session::current_meeting_engine(meetings_), nullptr) << "the stop steps empty the engine slot";
}

TEST_F(SessionFixture, SignInIsAskedForWhenAccountsNeedIt) {
  fake_.effects->on_sign_in_refusal = [] { return std::optional<std::string>("Sign in to Vorbellix to take notes — Settings → Account"); };
  install();
  EXPECT_EQ(session::start_meeting(*shell_, meetings_, {}).error(), "Sign in to Vorbellix to take notes — Settings → Account");
  EXPECT_EQ(meetings_count(), 0);
}

TEST_F(SessionFixture, TheFirstStopReasonWins) {
  auto started = session::start_meeting(*shell_, meetings_, {});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(session::stop_active_meeting(meetings_, record::StopReason::CallEnded), started->id);
  EXPECT_EQ(session::stop_active_meeting(meetings_, record::StopReason::User), started->id);
  stop_and_finish();
  EXPECT_NE(events("meeting://notice").back().find("\"reason\":\"call_ended\""), std::string::npos);
  EXPECT_EQ(session::stop_active_meeting(meetings_, record::StopReason::User), std::nullopt);
}

TEST_F(SessionFixture, TheStopStepsLeaveANewerMeetingsEngineInTheSlot) {
  auto mine = std::make_shared<EngineStub>();
  auto newer = std::make_shared<EngineStub>();
  fake_.effects->on_choose_engine = [mine](auto&, const auto&) { return std::expected<session::SharedEngine, std::string>(mine); };
  fake_.stages->on_live = [this, newer](vorbellix::platform::Shell&, session::LiveInput& in) {
    EXPECT_EQ(session::current_meeting_engine(meetings_).get(), session::current_meeting_engine(meetings_).get());
    auto out = session::drain_capture_events(in);
    session::set_meeting_engine(meetings_, newer);
    return out;
  };
  install();
  ASSERT_TRUE(session::start_meeting(*shell_, meetings_, {}));
  stop_and_finish();
  EXPECT_EQ(session::current_meeting_engine(meetings_), newer);
}

TEST_F(SessionFixture, TheStopStepsEmptyTheEngineSlotOfTheirOwnMeeting) {
  auto mine = std::make_shared<EngineStub>();
  fake_.effects->on_choose_engine = [mine](auto&, const auto&) { return std::expected<session::SharedEngine, std::string>(mine); };
  install();
  ASSERT_TRUE(session::start_meeting(*shell_, meetings_, {}));
  stop_and_finish();
  EXPECT_EQ(session::current_meeting_engine(meetings_), nullptr);
}

TEST_F(SessionFixture, AResumedMeetingContinuesItsTimeline) {
  add({kA, "ready"});
  vorbellix::testing::write_text(folder(kA) / "mic.pcm", std::string(96000, '\0'));
  auto meeting = store::read_meeting(*store::db(meetings_.db).value().get(), kA);
  ASSERT_TRUE(meeting);
  ASSERT_TRUE(session::start_capture(*shell_, meetings_, *meeting, settings_, std::nullopt, 10000));
  const auto state = session::running_state(meetings_);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->offset_ms, 13000);
  EXPECT_EQ(count("SELECT audio_base_ms FROM meetings WHERE id = ?1", kA), 10000);
  stop_and_finish();
}

TEST_F(SessionFixture, TheFullTextRowHoldsTheTranscriptLineByLine) {
  add({kA});
  add_line(kA, "hello", 0, 100);
  add_line(kA, "hi there", 200, 300);
  auto guard = store::db(meetings_.db);
  ASSERT_TRUE(guard);
  ASSERT_TRUE(session::reindex_meeting_fts(*guard->get(), kA));
  auto row = db::query_one(conn(), "SELECT transcript, summary FROM meeting_fts WHERE meeting_id = ?1", {kA},
                           [](const db::Row& r) -> db::Result<std::pair<std::string, std::string>> {
                             return std::pair{r.get<std::string>(0).value(), r.get<std::string>(1).value()};
                           });
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->first, "Me: hello\nMe: hi there");
  EXPECT_EQ((*row)->second, "");
}

TEST(OwnNames, SourcesInOrderWithTheirRules) {
  settings::Settings s = settings::default_settings();
  s.notetaker.google_calendars = {"ana@work.example", "no-at-sign", "@example.com", "  @x.example", "a@b@c"};
  s.notetaker.outlook_calendars = {"ana.k@example.com"};
  const auto names = session::own_names(session::ProfileNames{std::string("  Ana K"), std::string("ana.k@example.com")}, s);
  EXPECT_EQ(names, (std::vector<std::string>{"  Ana K", "ana.k", "ana", "a", "ana.k"}));
  EXPECT_TRUE(session::own_names(std::nullopt, settings::default_settings()).empty());
  EXPECT_EQ(session::own_names(session::ProfileNames{std::string("   "), std::string("plain-address")}, settings::default_settings()),
            std::vector<std::string>{"plain-address"});
}

// Voices as unit vectors around two directions.
std::vector<float> voice(int who, float wobble = 0.0f) {
  std::vector<float> v(8, 0.0f);
  v[static_cast<std::size_t>(who)] = 1.0f;
  v[7] = wobble;
  return v;
}

class VoiceLabels : public SessionFixture {
 protected:
  std::vector<std::int64_t> lines(int n) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(add_line(kA, "line", i * 1000, i * 1000 + 900));
    return ids;
  }
  std::vector<std::string> speakers() {
    std::vector<std::string> out;
    auto ok = db::query_all(conn(), "SELECT speaker FROM segments WHERE meeting_id = ?1 ORDER BY id", {kA},
                            [&](const db::Row& r) { out.push_back(r.get<std::string>(0).value_or("?")); });
    EXPECT_TRUE(ok);
    return out;
  }
};

TEST_F(VoiceLabels, TwoVoicesBecomeTwoSpeakersAndUnembeddedLinesFollowTheLastOne) {
  add({kA});
  const auto ids = lines(5);
  std::vector<LineVoice> voices = {
      {std::nullopt, std::nullopt, ids[0], 0},       // before any embedding: the first line's speaker
      {std::nullopt, voice(0), ids[1], 3000},
      {std::nullopt, voice(1, 0.1f), ids[2], 3000},
      {std::nullopt, std::nullopt, ids[3], 0},       // follows the line before it
      {std::nullopt, voice(0, 0.05f), ids[4], 1499},  // too short to cluster, still labelled
  };
  session::apply_voice_labels(meetings_, kA, voices);
  EXPECT_EQ(speakers(), (std::vector<std::string>{"Speaker 1", "Speaker 1", "Speaker 2", "Speaker 2", "Speaker 1"}));
}

TEST_F(VoiceLabels, ASingleSpeakerIsThem_CallWindowNamesAreKept) {
  add({kA});
  const auto ids = lines(3);
  session::apply_voice_labels(meetings_, kA,
                              {{std::nullopt, voice(0), ids[0], 2000},
                               {std::string("Bo"), voice(0, 0.1f), ids[1], 2000},
                               {std::nullopt, std::nullopt, ids[2], 0}});
  EXPECT_EQ(speakers(), (std::vector<std::string>{"Them", "Bo", "Them"}));
}

TEST_F(VoiceLabels, NamesCarryOverWhenMostLinesAgree) {
  add({kA});
  const auto ids = lines(8);
  std::vector<LineVoice> v;
  const char* names[] = {"Ana", "Ana", "Ana", "Eve", nullptr, nullptr, nullptr, nullptr};
  for (int i = 0; i < 8; ++i) {
    const int who = i < 5 ? 0 : 1;
    v.push_back({names[i] ? std::optional<std::string>(names[i]) : std::nullopt, voice(who, 0.01f * i), ids[static_cast<std::size_t>(i)], 2000});
  }
  session::apply_voice_labels(meetings_, kA, v);
  EXPECT_EQ(speakers(), (std::vector<std::string>{"Ana", "Ana", "Ana", "Eve", "Ana", "Speaker 2", "Speaker 2", "Speaker 2"}));
}

TEST_F(VoiceLabels, ASpeakerUnderThreePercentIsDroppedAndAPairAtPointFourMerges) {
  add({kA});
  const auto ids = lines(3);
  // Two voices at a cosine of exactly 0.4 are one speaker; a third with 2 % of the time disappears.
  std::vector<float> a(22, 0.0f), b(22, 1.0f), c(22, 0.0f);
  a[0] = 1.0f;
  b[0] = 2.0f;  // |b| = 5, a·b = 2
  c[1] = 1.0f;
  c[2] = -1.0f;
  session::apply_voice_labels(meetings_, kA, {{std::nullopt, a, ids[0], 49000}, {std::nullopt, b, ids[1], 49000}, {std::nullopt, c, ids[2], 2000}});
  EXPECT_EQ(speakers(), (std::vector<std::string>{"Them", "Them", "Them"}));
}

TEST(NearestSpeaker, TheLastOfEqualCentroidsWins) {
  EXPECT_EQ(session::nearest_speaker({}, std::vector<float>{1.0f}), std::nullopt);
  EXPECT_EQ(session::nearest_speaker({{1.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}}, std::vector<float>{1.0f, 0.0f}), 1u);
}

TEST_F(SessionFixture, RowsNameTheirMeeting) {
  add({kA});
  const auto line = add_line(kA, "x", 0, 1);
  auto guard = store::db(meetings_.db);
  ASSERT_TRUE(guard);
  EXPECT_EQ(session::meeting_id_of_row(*guard->get(), session::RowTable::Segments, line), std::string(kA));
  EXPECT_EQ(session::meeting_id_of_row(*guard->get(), session::RowTable::Todos, line), std::nullopt);
}

}  // namespace
}  // namespace vorbellix::meeting::testing

namespace vorbellix::meeting::testing {
namespace {

TEST_F(SessionFixture, AResumeWhoseCaptureFailsPutsTheMeetingBackAsItWas) {
  add({kA, "failed", kNowMs - 60'000, kNowMs - 1000});
  ASSERT_TRUE(db::execute(conn(), "UPDATE meetings SET detail = 'why', summary = 's', summary_stale = 0 WHERE id = ?1", {std::string(kA)}));
  scripted_->set_default(std::nullopt);
  auto resumed = commands::resume_meeting_command(*shell_, meetings_, core::json::Json::parse(R"({"id":"0195a1b2-0000-7000-8000-00000000000a"})"));
  ASSERT_FALSE(resumed);
  EXPECT_EQ(status_of(kA), (Status{"failed", std::string("why")}));
  EXPECT_EQ(count("SELECT ended_at FROM meetings WHERE id = ?1", kA), kNowMs - 1000);
  EXPECT_EQ(count("SELECT summary_stale FROM meetings WHERE id = ?1", kA), 0);
  EXPECT_FALSE(session::running_state(meetings_));
  EXPECT_TRUE(refine::refine_should_stop(meetings_.refine, kA)) << "a refinement of the meeting stops once it is resumed";
  EXPECT_FALSE(refine::refine_should_stop(meetings_.refine, kB));
}

}  // namespace
}  // namespace vorbellix::meeting::testing

namespace vorbellix::meeting::testing {
namespace {

TEST_F(SessionFixture, TheMeetingLineSinkSendsLinesPreviewsRemovalsAndOneFailureNotice) {
  auto sink = live::make_live_sink(*shell_, meetings_, kA);
  store::Segment line{7, kA, store::SegmentSource::System, "Them", 0, 900, "hello", std::nullopt};
  sink->line_stored(line, std::string("de"), live::LineChange::New);
  sink->line_stored(line, std::nullopt, live::LineChange::Changed);
  sink->line_removed(kA, 7);
  sink->preview({kA, store::SegmentSource::Mic, 0, 500, "", ""});
  sink->report_transcription_failure("engine down");
  EXPECT_EQ(events("meeting://line").size(), 2u);
  EXPECT_EQ(events("meeting://line-language"),
            std::vector<std::string>{R"({"meeting_id":"0195a1b2-0000-7000-8000-00000000000a","id":7,"language":"de"})"});
  EXPECT_EQ(events("meeting://line-removed"), std::vector<std::string>{R"({"meeting_id":"0195a1b2-0000-7000-8000-00000000000a","id":7})"});
  EXPECT_EQ(events("meeting://preview"),
            std::vector<std::string>{
                R"({"meeting_id":"0195a1b2-0000-7000-8000-00000000000a","source":"mic","start_ms":0,"end_ms":500,"text":"","stable":""})"});
  EXPECT_EQ(events("meeting://notice"),
            std::vector<std::string>{R"({"kind":"transcription_failed","message":"engine down","meeting_id":"0195a1b2-0000-7000-8000-00000000000a"})"});
}

TEST_F(SessionFixture, AMeetingRunsItsTranslationWorkerAndTakesItsQuestionAlongAtItsEnd) {
  auto started = session::start_meeting(*shell_, meetings_, {});
  ASSERT_TRUE(started) << started.error();
  // The main task runs on the fixture's task threads; wait for its worker.
  ASSERT_TRUE(vorbellix::testing::wait_until("the meeting's translation worker", 30s, [&] { return translate::worker_runs_for(meetings_.translation_worker, started->id); }));
  EXPECT_EQ(events("meeting://translation-state").front(),
            fmt::format(R"({{"meeting_id":"{}","target":null,"engine":null,"phase":"idle","reason":null}})", started->id));
  session::prompt::ask_prompt(*shell_, meetings_, started->id, session::prompt::EndingSoon{3});
  stop_and_finish();
  EXPECT_FALSE(translate::worker_runs_for(meetings_.translation_worker, started->id));
  EXPECT_FALSE(session::prompt::pending_prompt(meetings_));
  EXPECT_EQ(events("meeting://prompt").back(), "null");
  // The next meeting's worker is its own.
  auto again = session::start_meeting(*shell_, meetings_, {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(vorbellix::testing::wait_until("the next meeting's translation worker", 30s, [&] { return translate::worker_runs_for(meetings_.translation_worker, again->id); }));
  EXPECT_FALSE(translate::submit_line(meetings_.translation_worker, started->id, translate::RemovedJob{1}));
  stop_and_finish();
}

TEST_F(SessionFixture, TheLineSinkHandsLinesButNotMarksToLiveTranslation) {
  auto inbox = std::make_shared<translate::JobInbox>();
  meetings_.translation_worker.lock_ignoring_poison()->emplace(translate::WorkerSlot{kA, std::make_unique<translate::JobSender>(inbox)});
  auto sink = live::make_live_sink(*shell_, meetings_, kA);
  sink->line_stored(store::Segment{7, kA, store::SegmentSource::System, "Them", 10, 900, "hello there", std::nullopt}, std::string("en"),
                    live::LineChange::New);
  sink->line_stored(store::Segment{8, kA, store::SegmentSource::Mic, "Vorbellix", 20, 20, "\u2691 mark", std::nullopt}, std::nullopt,
                    live::LineChange::New);
  sink->line_removed(kA, 7);
  translate::stop_translation_worker(meetings_.translation_worker, kA);
  auto first = inbox->next();
  ASSERT_TRUE(first);
  const auto& line = std::get<translate::LineJob>(std::get<translate::TranslationJob>(*first));
  EXPECT_EQ(line.line, (translate::TranslationLine{"Them", "hello there", "en", 10, store::SegmentSource::System, 7}));
  auto second = inbox->next();
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<translate::RemovedJob>(std::get<translate::TranslationJob>(*second)).id, 7);
  EXPECT_FALSE(inbox->next());
}

}  // namespace
}  // namespace vorbellix::meeting::testing
