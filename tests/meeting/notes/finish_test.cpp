// The summary step, the stored summaries and the finishing task on a temporary meetings.sqlite,
// with a recording fake provider and the headless shell's event log.
#include "meeting/notes/finish.hpp"
#include "meeting/record/pcm_file.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "app/shell_fixture.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "db/query.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/meeting_services.hpp"
#include "llm/providers.hpp"
#include "meeting/commands/commands.hpp"
#include "meeting/fixture.hpp"
#include "meeting/internal/summary.hpp"
#include "meeting/notes/notes_fakes.hpp"
#include "meeting/refine/refine.hpp"
#include "meeting/refine/refining.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/startup_recovery.hpp"
#include "meeting/session/state.hpp"
#include "platform/headless/shell.hpp"

namespace vorbellix::meeting::testing {
namespace finish_test {

using namespace std::chrono_literals;
using notes::ActionItem;

struct TodoRow {
  std::string title;
  bool done = false;
  std::optional<std::string> sync_id;
  std::optional<std::string> reminder;
  std::int64_t sort = 0;
  bool operator==(const TodoRow&) const = default;
};

// Runs the soxi tool on a file and gives its output, final newline included. Failures come back as
// text too, so a comparison with the expected number fails and shows the reason.
std::string soxi(std::string_view option, const fs::path& file) {
  const std::string cmd = std::string("soxi ") + std::string(option) + " '" + file.string() + "'";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "soxi did not start";
  // Output longer than the buffer is still complete, as the loop appends each piece that fgets
  // reads.
  char buf[128] = {};
  while (fgets(buf, sizeof buf, p)) out += buf;
  // popen succeeds once the shell starts, even if soxi is not installed. That case shows up only
  // here, as a non-zero exit status.
  if (pclose(p) != 0) out += " (soxi failed)";
  return out;
}

// Joins the temporary meetings database, a scripted model provider and a headless shell. Work
// handed to the spawn service runs on real threads kept in tasks_, which must end before the
// fixture does, because they use its members.
class FinishFixture : public MeetingsFixture {
 protected:
  void SetUp() override {
    MeetingsFixture::SetUp();
    // The meeting state, its database and save() all get the same clock object, so they agree on
    // the time.
    meetings_.clock = clock_;
    meetings_.db.clock = clock_;
    shell_ = vorbellix::testing::headless_shell();
    // Reads settings_ at the moment of the call, so a test's later change to settings_ is seen
    // here without another install().
    fake_.effects->on_settings = [this] { return settings_; };
    services_.models = fake_access(script_);
    // The lock is needed because spawn may be called from a task's own thread while the test
    // thread is adding or joining tasks.
    services_.spawn = [this](std::function<void()> fn) {
      std::lock_guard l(tasks_m_);
      tasks_.emplace_back(std::move(fn));
    };
    settings_.polish.provider = "openai";
    settings_.polish.model = "gpt-test";
    // Must come after the services above are set, since install() takes a copy of them.
    install();
  }
  // The order matters: a model call still held by the script would never return, so it is released
  // first. Then the threads are joined, and only after that does the base fixture clean up what
  // they were using.
  void TearDown() override {
    script_->release();
    join_tasks();
    MeetingsFixture::TearDown();
  }
  // Puts an immutable copy of services_ into the meeting state. Changing a member of services_
  // afterwards has no effect until install() runs again. Objects the services hold by pointer stay
  // shared.
  void install() { session::install_services(meetings_, std::make_shared<const session::MeetingServices>(services_)); }
  void join_tasks() {
    // The list is swapped out under the lock and joined outside it. Joining with the lock held
    // would deadlock with a task that calls spawn, as both would wait for each other.
    std::vector<std::thread> tasks;
    {
      std::lock_guard l(tasks_m_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.join();
  }
  // Counts over the shell's whole log. Nothing here clears it, so a test with several steps sees
  // the running total.
  std::size_t events(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : shell_->events()) n += e.event == name;
    return n;
  }
  // A failed ASSERT_TRUE returns from this helper only. The test is marked as failed but carries
  // on with its next line.
  void exec(const std::string& sql, db::Args args = {}) {
    auto ok = db::execute(conn(), sql, args);
    ASSERT_TRUE(ok) << ok.error().message();
  }
  // Writes the row directly instead of through save(), so a test can set up states such as a
  // missing sync id or a chosen sort position.
  void add_todo(const std::string& id, const std::string& title, bool done, std::optional<std::string> sync_id,
                std::optional<std::string> reminder, std::int64_t sort) {
    exec("INSERT INTO todos (meeting_id, title, done, sort, sync_id, reminder_external_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
         {id, title, done, sort, sync_id, reminder});
  }
  // Rows come back in sort order, so an index into the result is the item's place in the list.
  std::vector<TodoRow> todos(const std::string& id) {
    std::vector<TodoRow> rows;
    auto ok = db::query_all(conn(), "SELECT title, done, sync_id, reminder_external_id, sort FROM todos WHERE meeting_id = ?1 ORDER BY sort",
                            {id}, [&](const db::Row& r) -> db::Status {
                              // For the nullable columns, the outer dereference unwraps the read
                              // and the inner optional stays, so a NULL column becomes an empty
                              // optional in the row.
                              rows.push_back({*r.get<std::string>(0), *r.get<bool>(1), *r.get<std::optional<std::string>>(2),
                                              *r.get<std::optional<std::string>>(3), *r.get<std::int64_t>(4)});
                              return {};
                            });
    EXPECT_TRUE(ok);
    return rows;
  }
  // A failed query, no matching row and a NULL column all give nullopt. A test that expects
  // nullopt therefore cannot tell them apart.
  std::optional<std::string> text_of(const std::string& sql, const std::string& id) {
    auto v = db::query_one(conn(), sql, {id}, [](const db::Row& r) { return r.get<std::optional<std::string>>(0); });
    return v && *v ? **v : std::nullopt;
  }
  // Adds one transcript line lasting 1000 ms. The source is 'system' for every speaker, "You"
  // included; tests tell speakers apart by the speaker column alone.
  void speak(const std::string& id, const std::string& speaker, std::int64_t start, const std::string& text) {
    exec("INSERT INTO segments (meeting_id, source, speaker, start_ms, end_ms, text) VALUES (?1, 'system', ?2, ?3, ?4, ?5)",
         {id, speaker, start, start + 1000, text});
  }
  // The guard stays alive until save_summary has returned, so the connection is held for the whole
  // save. Both failures and successes are handed back for the test to judge.
  store::Result<void> save(const std::string& id, std::string_view summary, const std::vector<ActionItem>& items) {
    auto guard = store::db(meetings_.db);
    EXPECT_TRUE(guard);
    return notes::save_summary(*guard->get(), id, summary, items, *clock_);
  }
  // Writes a spool of one repeated sample as 16-bit little-endian mono, replacing any file of that
  // name. At 16 kHz, 16000 samples make one second.
  void write_pcm(const std::string& id, const std::string& file, std::size_t samples, std::int16_t value) {
    fs::create_directories(folder(id));
    std::ofstream out(folder(id) / file, std::ios::binary);
    for (std::size_t i = 0; i < samples; ++i) {
      // Going through the unsigned type gives the two's complement bytes: -1000 becomes 0xFC18 and
      // is written as 18 FC.
      const auto u = static_cast<std::uint16_t>(value);
      out.put(static_cast<char>(u & 0xff));
      out.put(static_cast<char>(u >> 8));
    }
  }
  // (frames, channels, the right channel's last sample)
  std::tuple<sf_count_t, int, std::vector<short>> read_wav(const std::string& id) {
    // libsndfile expects the format field to be zero when opening a WAV for reading, hence the
    // cleared struct.
    SF_INFO info{};
    SNDFILE* f = sf_open((folder(id) / "audio.wav").c_str(), SFM_READ, &info);
    // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
    // value. The early return below keeps a null handle from being read.
    EXPECT_NE(f, nullptr);
    if (!f) return {0, 0, {}};
    // Sized for two channels. Samples are interleaved: frame n has its left (microphone) sample at
    // 2n and its right (system) sample at 2n + 1.
    std::vector<short> frames(static_cast<std::size_t>(info.frames) * 2);
    sf_readf_short(f, frames.data(), info.frames);
    EXPECT_EQ(info.samplerate, 16000);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    sf_close(f);
    return {info.frames, info.channels, frames};
  }

  std::shared_ptr<vorbellix::platform::headless::HeadlessShell> shell_;
  // Shared with the provider made in SetUp. Tests queue answers or set answer_for here, then read
  // the requests back through seen().
  std::shared_ptr<ProviderScript> script_ = std::make_shared<ProviderScript>();
  ::vorbellix::testing::FakeMeetingServices fake_;
  // A reference into fake_, so edits go to the fake's own services. fake_ has to be declared
  // before it.
  session::MeetingServices& services_ = fake_.services;
  settings::Settings settings_ = settings::default_settings();
  MeetingState meetings_;
  // Guards tasks_.
  std::mutex tasks_m_;
  std::vector<std::thread> tasks_;
};

// Old and new items are matched by title without regard to case. A match keeps its done mark, sync
// id and reminder but takes the new spelling; an old item with no match is dropped.
TEST_F(FinishFixture, ANewSummaryKeepsDoneMarksSyncIdsAndReminders) {
  add({kA});
  add_todo(kA, "Send the deck", true, "s1", "r1", 0);
  add_todo(kA, "Book a room", false, "s2", std::nullopt, 1);
  add_todo(kA, "Été plans", true, std::nullopt, std::nullopt, 2);
  ASSERT_TRUE(save(kA, "new summary", {{"send the deck", "Anna"}, {"Write minutes", std::nullopt}, {"été PLANS", std::nullopt}}));
  const auto rows = todos(kA);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (TodoRow{"send the deck", true, "s1", "r1", 0}));
  EXPECT_FALSE(rows[1].done);
  ASSERT_TRUE(rows[1].sync_id);
  // "Write minutes" sits where "Book a room" was, but position does not count: it gets a fresh
  // UUID and not "s2".
  EXPECT_NE(*rows[1].sync_id, "s2");
  EXPECT_TRUE(core::ids::is_uuid(*rows[1].sync_id));
  // Unicode case is folded the same way on both sides; the earlier item had no sync id to hand on.
  EXPECT_TRUE(rows[2].done);
  EXPECT_TRUE(rows[2].sync_id && *rows[2].sync_id != *rows[1].sync_id);
  EXPECT_EQ(text_of("SELECT summary FROM meetings WHERE id = ?1", kA), "new summary");
  // The meeting has no segments, so the indexed transcript is empty and the joined text is the
  // summary alone. A NULL in either column would make the whole result NULL.
  EXPECT_EQ(text_of("SELECT transcript || summary FROM meeting_fts WHERE meeting_id = ?1", kA), "new summary");
}

TEST_F(FinishFixture, RepeatedTitlesTakeTheEarliestAndEmptyListsClear) {
  add({kA});
  add_todo(kA, "Call", false, "a", std::nullopt, 0);
  add_todo(kA, "call", true, "b", std::nullopt, 1);
  // All three titles fold to "call" but only two old items exist. Sync ids are handed out once
  // each in sort order: "a", then "b", then a new one.
  ASSERT_TRUE(save(kA, "s", {{"CALL", std::nullopt}, {"Call", std::nullopt}, {"call", std::nullopt}}));
  const auto rows = todos(kA);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].sync_id, "a");
  EXPECT_EQ(rows[1].sync_id, "b");
  EXPECT_TRUE(rows[2].sync_id && *rows[2].sync_id != "a" && *rows[2].sync_id != "b");
  // The first item ends up done although "a" was open. The done mark goes by title, so one
  // finished "call" marks every new item with that title, even the third, which had no old row to
  // take over.
  EXPECT_TRUE(rows[0].done && rows[1].done && rows[2].done);
  ASSERT_TRUE(save(kA, "only text", {}));
  EXPECT_TRUE(todos(kA).empty());
  EXPECT_EQ(text_of("SELECT summary FROM meetings WHERE id = ?1", kA), "only text");
}

TEST_F(FinishFixture, AFailedInsertLeavesEverythingAsItWas) {
  add({kA});
  exec("UPDATE meetings SET summary = 'old' WHERE id = ?1", {std::string(kA)});
  add_todo(kA, "Keep me", false, "k", std::nullopt, 0);
  // Fails on the item with sort 2, the third one, when the first two have already been inserted.
  // The checks below pass only if those inserts, the removal of the old items and the new summary
  // text are undone together.
  exec("CREATE TRIGGER third_fails BEFORE INSERT ON todos WHEN NEW.sort = 2 BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const auto failed = save(kA, "new", {{"a", std::nullopt}, {"b", std::nullopt}, {"c", std::nullopt}});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("meetings database: "), std::string::npos);
  EXPECT_EQ(text_of("SELECT summary FROM meetings WHERE id = ?1", kA), "old");
  EXPECT_EQ(todos(kA), (std::vector<TodoRow>{{"Keep me", false, "k", std::nullopt, 0}}));
  EXPECT_FALSE(save(kB, "none", {}));  // no such meeting
}

TEST_F(FinishFixture, TheSummaryStepUsesTheChosenTemplateAndRecordsIt) {
  add({kA});
  exec("UPDATE meetings SET summary_template = 'lecture' WHERE id = ?1", {std::string(kA)});
  speak(kA, "Speaker 1", 0, "We book the Lisbon venue today.");
  // The marker line separates the notes from the action items. In an item, the part before the
  // colon is the owner and the rest is the title.
  script_->answers.push_back(std::string("### Summary\nVenue.\n===ACTIONS===\n- Speaker 1: book the Lisbon venue"));
  // The template passed in wins over the stored 'lecture', and is then stored in its place.
  ASSERT_TRUE(notes::run_summary(*shell_, meetings_, kA, "memo", settings_));
  EXPECT_NE(script_->seen().at(0).system.find("### To remember"), std::string::npos);
  EXPECT_EQ(text_of("SELECT summary_template FROM meetings WHERE id = ?1", kA), "memo");
  EXPECT_EQ(status_of(kA), (Status{"ready", std::nullopt}));
  EXPECT_EQ(todos(kA).at(0).title, "book the Lisbon venue");
  EXPECT_EQ(events("meeting://meeting"), 2u);

  // Template names are case-sensitive. "Memo" is not known, so the step falls back to "notes" and
  // records that name, not the one it was given.
  ASSERT_TRUE(notes::run_summary(*shell_, meetings_, kA, "Memo", settings_));
  EXPECT_NE(script_->seen().at(1).system.find("### Key points"), std::string::npos);
  EXPECT_EQ(text_of("SELECT summary_template FROM meetings WHERE id = ?1", kA), "notes");
}

TEST_F(FinishFixture, AFailedSummaryKeepsTheOldOneAndSaysWhy) {
  add({kA});
  exec("UPDATE meetings SET summary = 'old' WHERE id = ?1", {std::string(kA)});
  speak(kA, "You", 0, "hello");
  script_->answers.push_back(std::unexpected(llm::LlmError::provider("boom")));
  const auto r = notes::run_summary(*shell_, meetings_, kA, std::nullopt, settings_);
  EXPECT_EQ(r, std::unexpected(std::string("summary: provider error: boom")));
  // A failed summary does not fail the meeting: the status returns to ready and the reason is kept
  // beside it.
  EXPECT_EQ(status_of(kA), (Status{"ready", "summary: provider error: boom"}));
  EXPECT_EQ(text_of("SELECT summary FROM meetings WHERE id = ?1", kA), "old");
  // An unknown id gives an error that names the meeting.
  EXPECT_EQ(notes::run_summary(*shell_, meetings_, kB, std::nullopt, settings_),
            std::unexpected(std::string("meeting ") + kB + " does not exist"));
}

TEST_F(FinishFixture, NoLockIsHeldAcrossAModelCall) {
  add({kA});
  speak(kA, "You", 0, "hello");
  {
    std::lock_guard l(script_->m);
    // Set before the step starts; otherwise the model call could go through before the hold is in
    // place.
    script_->hold = true;
  }
  auto step = std::async(std::launch::async, [&] { return notes::run_summary(*shell_, meetings_, kA, std::nullopt, settings_); });
  {
    std::unique_lock l(script_->m);
    // Once one call is waiting, the step is known to be inside the model request. The time limit
    // turns a step that never gets there into a failure instead of a hang.
    ASSERT_TRUE(script_->cv.wait_for(l, 30s, [&] { return script_->waiting == 1; }));
  }
  // The notes writer waits on the model; the database is free for everyone else.
  {
    // Getting the guard here while the model call is still pending shows that the step has given
    // the database back.
    auto guard = store::db(meetings_.db);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(db::execute(guard->get()->conn, "UPDATE meetings SET notes = 'typed meanwhile' WHERE id = ?1", {std::string(kA)}));
  }
  EXPECT_EQ(status_of(kA)->status, "summarizing");
  script_->release();
  EXPECT_TRUE(step.get());
  // Saving the summary must leave the notes column alone, or text typed during the model call
  // would be lost.
  EXPECT_EQ(text_of("SELECT notes FROM meetings WHERE id = ?1", kA), "typed meanwhile");
}

TEST_F(FinishFixture, RestoringASummary) {
  add({kA});
  exec("UPDATE meetings SET summary_template = 'memo' WHERE id = ?1", {std::string(kA)});
  add_todo(kA, "Old", true, "o", std::nullopt, 0);
  const auto refused = notes::restore_meeting_summary_command(
      *shell_, meetings_, *core::json::parse(R"({"id":")" + std::string(kA) + R"(","summary":"s","template":null,"todos":[{"owner":"x"}]})"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("title"), std::string::npos);
  EXPECT_EQ(todos(kA).size(), 1u);
  // A null template clears the stored 'memo'. The items go through the same title matching as a
  // new summary, so "old" takes over the done mark and sync id of "Old".
  const auto ok = notes::restore_meeting_summary_command(
      *shell_, meetings_,
      *core::json::parse(R"({"id":")" + std::string(kA) + R"(","summary":"back","template":null,"todos":[{"title":"old","owner":null},{"title":"New","owner":"Bo"}]})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->text, "null");
  EXPECT_EQ(text_of("SELECT summary_template FROM meetings WHERE id = ?1", kA), std::nullopt);
  EXPECT_EQ(text_of("SELECT summary FROM meetings WHERE id = ?1", kA), "back");
  const auto rows = todos(kA);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (TodoRow{"old", true, "o", std::nullopt, 0}));
  // Only the successful restore is announced; the refused one sent nothing.
  EXPECT_EQ(events("meeting://meeting"), 1u);
}

TEST_F(FinishFixture, TemplateRecordChangesOnlyWhenDifferent) {
  add({kA});
  auto guard = store::db(meetings_.db);
  ASSERT_TRUE(guard);
  ASSERT_TRUE(notes::set_summary_template(*guard->get(), kA, "status"));
  // The statement changes no row only if 'status' is already stored. IS NOT also counts NULL as
  // different, so a template that was never written would give 1 here.
  EXPECT_EQ(db::execute(guard->get()->conn, "UPDATE meetings SET summary_template = 'status' WHERE id = ?1 AND summary_template IS NOT 'status'",
                        {std::string(kA)}),
            0);
}

TEST_F(FinishFixture, TheFinishingTaskTitlesNamesSummarisesAndKeepsAudio) {
  add({kA, "recording"});
  exec("UPDATE meetings SET title = '', attendees = '[\"Jorvel Danz\"]' WHERE id = ?1", {std::string(kA)});
  speak(kA, "You", 0, "Welcome everyone.");
  speak(kA, "Speaker 2", 3000, "hi, I'm Jorvel and I will send the deck.");
  speak(kA, "Speaker 1", 8000, "Thanks.");
  settings_.notetaker.keep_audio = true;
  install();
  // The three kinds of request are told apart by their token limit. The title answer is untidy on
  // purpose: the heading mark, label, quotes, final full stop and second line must all be removed.
  script_->answer_for = [](const llm::CompletionRequest& r) -> llm::LlmResult<std::string> {
    if (r.max_tokens == notes::kTitleAnswerTokens) return std::string("# Title: “Quarterly planning”.\nmore");
    // The first name given for Speaker 2 is completed from the attendees list. Speaker 9 has no
    // lines in the transcript, and "none" leaves Speaker 1 as it is.
    if (r.max_tokens == notes::kNamingAnswerTokens) return std::string("Speaker 2 = Jorvel\nSpeaker 9 = Jorvel\nSpeaker 1: none");
    return std::string("### Overview\nSpeaker 2 sends the deck.\n===ACTIONS===\n- Speaker 2: send the deck");
  };
  // 160000 samples are 10 s and the 128000 below are 8 s. The joined file is as long as the longer
  // spool, with the shorter one filled up with zeros.
  write_pcm(kA, "mic.pcm", 160000, 1000);
  write_pcm(kA, "system.pcm", 128000, -1000);
  notes::finish_meeting(*shell_, meetings_, kA, settings_, std::nullopt, nullptr);
  EXPECT_EQ(text_of("SELECT title FROM meetings WHERE id = ?1", kA), "Quarterly planning");
  EXPECT_EQ(status_of(kA), (Status{"ready", std::nullopt}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM segments WHERE meeting_id = ?1 AND speaker = 'Jorvel Danz'", kA), 1);
  EXPECT_EQ(text_of("SELECT summary FROM meetings WHERE id = ?1", kA), "### Overview\nJorvel Danz sends the deck.");
  const auto rows = todos(kA);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(text_of("SELECT owner FROM todos WHERE meeting_id = ?1", kA), "Jorvel Danz");
  const auto [frames, channels, samples] = read_wav(kA);
  EXPECT_EQ(frames, 160000);
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(samples[0], 1000);
  EXPECT_EQ(samples[1], -1000);
  // Frame 127999 holds the last system sample; the next frame is the first one filled with
  // silence.
  EXPECT_EQ(samples[2 * 127999 + 1], -1000);
  EXPECT_EQ(samples[2 * 128000 + 1], 0);  // the system spool ended after 8 s
  // The spools go once their samples are in audio.wav.
  EXPECT_FALSE(fs::exists(folder(kA) / "mic.pcm"));
  EXPECT_FALSE(fs::exists(folder(kA) / "system.pcm"));
  EXPECT_GE(events("meeting://meeting"), 3u);
  // soxi (sox is one of the build's packages) reads the header the same way.
  const fs::path wav = folder(kA) / "audio.wav";
  EXPECT_EQ(soxi("-c", wav), "2\n");
  EXPECT_EQ(soxi("-r", wav), "16000\n");
  EXPECT_EQ(soxi("-s", wav), "160000\n");
  EXPECT_EQ(soxi("-b", wav), "16\n");
}

TEST_F(FinishFixture, AMeetingFinishedAgainKeepsItsFirstAudio) {
  add({kA});
  settings_.notetaker.keep_audio = true;
  settings_.notetaker.auto_summary = false;
  speak(kA, "You", 0, "hello");
  write_pcm(kA, "mic.pcm", 16000, 100);
  notes::finish_meeting(*shell_, meetings_, kA, settings_, std::nullopt, nullptr);
  write_pcm(kA, "mic.pcm", 8000, 200);
  write_pcm(kA, "system.pcm", 8000, 300);
  // The second finish adds to the existing audio.wav instead of replacing it: 16000 + 8000 = 24000
  // frames.
  notes::finish_meeting(*shell_, meetings_, kA, settings_, std::nullopt, nullptr);
  const auto [frames, channels, samples] = read_wav(kA);
  EXPECT_EQ(frames, 24000);
  EXPECT_EQ(samples[0], 100);
  // The first recording had only a microphone spool, so its right channel is silent.
  EXPECT_EQ(samples[1], 0);
  // Frame 16000 is the first one from the second recording, which follows directly after the
  // first.
  EXPECT_EQ(samples[2 * 16000], 200);
  EXPECT_EQ(samples[2 * 16000 + 1], 300);
  // Without auto_summary no model is asked for notes or names; the title request is the only one.
  for (const auto& r : script_->seen()) EXPECT_EQ(r.max_tokens, notes::kTitleAnswerTokens);
}

// Transcribing again finishes a meeting whose spools already became audio.wav: that is no failure.
TEST_F(FinishFixture, AFolderWithOnlyItsWavHasNothingLeftToJoin) {
  add({kA});
  write_pcm(kA, "mic.pcm", 16000, 100);
  ASSERT_TRUE(notes::write_meeting_wav(folder(kA)));
  // The first call used up the spool. This one succeeds without adding anything, so the length
  // stays at 16000 frames.
  EXPECT_TRUE(notes::write_meeting_wav(folder(kA)));
  EXPECT_EQ(std::get<0>(read_wav(kA)), 16000);
  // Neither spool nor audio.wav: nothing was saved, and that is said.
  add({kB});
  fs::create_directories(folder(kB));
  // An empty folder is an error, unlike the folder above that already holds its audio.wav.
  EXPECT_FALSE(notes::write_meeting_wav(folder(kB)));
}

TEST_F(FinishFixture, AudioFailuresKeepTheSpoolAndKeepAudioOffRemovesTheFolder) {
  add({kA});
  add({kB});
  settings_.notetaker.auto_summary = false;
  // An unreadable microphone spool: both spool files stay.
  fs::create_directories(folder(kA) / "mic.pcm");
  // mic.pcm was created as a directory, so it exists but cannot be read as samples, while this
  // spool is sound.
  write_pcm(kA, "system.pcm", 100, 1);
  settings_.notetaker.keep_audio = true;
  notes::finish_meeting(*shell_, meetings_, kA, settings_, std::nullopt, nullptr);
  EXPECT_TRUE(fs::exists(folder(kA) / "system.pcm"));
  EXPECT_TRUE(fs::exists(folder(kA) / "mic.pcm"));
  EXPECT_FALSE(fs::exists(folder(kA) / "audio.wav"));
  // Losing the audio file does not hold back the transcript: the meeting still ends ready.
  EXPECT_EQ(status_of(kA)->status, "ready");
  // Without system.pcm the right channel is silent.
  write_pcm(kB, "mic.pcm", 50, 7);
  notes::finish_meeting(*shell_, meetings_, kB, settings_, std::nullopt, nullptr);
  const auto [frames, channels, samples] = read_wav(kB);
  EXPECT_EQ(frames, 50);
  EXPECT_EQ(samples[1], 0);
  settings_.notetaker.keep_audio = false;
  // With keep_audio off the whole folder is removed, including the audio.wav that the previous
  // finish wrote.
  notes::finish_meeting(*shell_, meetings_, kB, settings_, std::nullopt, nullptr);
  EXPECT_FALSE(fs::exists(folder(kB)));
}

TEST_F(FinishFixture, AStatusThatCannotBeStoredKeepsTheRecordingForTheNextStart) {
  settings_.notetaker.auto_summary = false;
  for (const bool keep_audio : {false, true}) {
    SCOPED_TRACE(keep_audio ? "audio kept" : "audio not kept");
    // Each round has its own meeting, so the files and status of the first cannot affect the
    // second.
    const std::string id = keep_audio ? kB : kA;
    add({id, "recording"});
    speak(id, "You", 0, "hello");
    write_pcm(id, "mic.pcm", 1600, 5);
    write_pcm(id, "system.pcm", 1600, 6);
    settings_.notetaker.keep_audio = keep_audio;
    // A full disk as SQLite reports it, on the one write that says the meeting is done.
    exec("CREATE TRIGGER ready_fails BEFORE UPDATE OF status ON meetings WHEN NEW.status = 'ready' "
         "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    notes::finish_meeting(*shell_, meetings_, id, settings_, std::nullopt, nullptr);
    exec("DROP TRIGGER ready_fails");
    // The ready status has to be stored before the spools are joined or the folder is deleted. If
    // that write fails, the status and both spools stay as they were, whichever way keep_audio is
    // set.
    EXPECT_EQ(status_of(id)->status, "recording");
    EXPECT_TRUE(fs::exists(folder(id) / "mic.pcm"));
    EXPECT_TRUE(fs::exists(folder(id) / "system.pcm"));
    EXPECT_FALSE(fs::exists(folder(id) / "audio.wav"));

    // The next start processes it again rather than closing it as interrupted.
    std::promise<std::string> reprocessed;
    // The callback stands in for the real processing and only reports which meeting it was given.
    // Its promise can be set once, so a second call in the same round would throw.
    session::recover_interrupted_meetings(*shell_, meetings_.db,
                                          [&](vorbellix::platform::Shell&, const std::string& m) -> std::expected<void, std::string> {
                                            reprocessed.set_value(m);
                                            return {};
                                          });
    // The future may be taken after the callback has run, since the promise keeps the value.
    auto got = reprocessed.get_future();
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(got.get(), id);
    EXPECT_EQ(status_of(id)->status, "recording");
    // Closes this meeting by hand so that the next round's recovery does not find it again beside
    // its own.
    exec("UPDATE meetings SET status = 'ready' WHERE id = ?1", {id});
  }
}

TEST_F(FinishFixture, ALiveFailureWithoutLinesFailsTheMeeting) {
  add({kA, "transcribing"});
  write_pcm(kA, "mic.pcm", 10, 1);
  bool refined = false;
  fake_.stages->on_refine = [&](const std::string&) { refined = true; };
  install();
  // With no transcript lines there is nothing to keep, so the live error becomes the meeting's
  // failure. The spool stays, refining is not reached and one change is announced.
  notes::finish_meeting(*shell_, meetings_, kA, settings_, "the engine stopped", nullptr);
  EXPECT_EQ(status_of(kA), (Status{"failed", "the engine stopped"}));
  EXPECT_TRUE(fs::exists(folder(kA) / "mic.pcm"));
  EXPECT_FALSE(refined);
  EXPECT_EQ(events("meeting://meeting"), 1u);
  // With lines it is kept, refined and ends ready.
  speak(kA, "You", 0, "hello");
  // The same error now meets a meeting with one line, and that line is enough for finishing to go
  // on to refining.
  notes::finish_meeting(*shell_, meetings_, kA, settings_, "the engine stopped", nullptr);
  EXPECT_TRUE(refined);
  EXPECT_EQ(status_of(kA)->status, "ready");
}

TEST_F(FinishFixture, SpoolFilesReadAsSamples) {
  fs::create_directories(folder(kA));
  // Each call replaces mic.pcm, so the cases below do not build on each other.
  const auto write_bytes = [&](const std::string& bytes) {
    std::ofstream(folder(kA) / "mic.pcm", std::ios::binary) << bytes;
    return record::read_pcm_file(folder(kA) / "mic.pcm");
  };
  // 32767 and -32768 little-endian, then an odd byte that is ignored.
  const auto few = write_bytes(std::string("\xff\x7f\x00\x80\x01", 5));
  ASSERT_TRUE(few);
  ASSERT_EQ(few->size(), 2u);
  EXPECT_FLOAT_EQ((*few)[0], 1.0f);
  // Samples are divided by 32767, so the lowest one comes out slightly below -1.
  EXPECT_FLOAT_EQ((*few)[1], -32768.0f / 32767.0f);
  // A file longer than one read.
  std::string many(8193, '\0');
  // Sample 4095 is made of bytes 8190 and 8191, so 00 01 reads as 0x0100. Sample 4096 starts at
  // byte 8192 and takes the zero appended below as its high byte, giving 2. In all, 8194 bytes
  // make 4097 samples.
  many[8191] = '\x01';
  many[8192] = '\x02';
  const auto split = write_bytes(many + std::string(1, '\0'));
  ASSERT_TRUE(split);
  ASSERT_EQ(split->size(), 4097u);
  EXPECT_FLOAT_EQ((*split)[4095], static_cast<float>(0x0100) / 32767.0f);
  EXPECT_FLOAT_EQ((*split)[4096], 2.0f / 32767.0f);
  EXPECT_FALSE(record::read_pcm_file(folder(kA) / "missing.pcm"));
}

TEST_F(FinishFixture, RefiningIsAnnounced) {
  refine::RefineControl refining;
  // Updates the control and sends the event in one call. The payload is JSON: the id in quotes
  // while refining, null once it is over.
  refine::set_refining(*shell_, meetings_, refining, std::string_view(kA));
  EXPECT_EQ(refine::refining_meeting(refining), kA);
  refine::set_refining(*shell_, meetings_, refining, std::nullopt);
  EXPECT_EQ(refine::refining_meeting(refining), std::nullopt);
  std::vector<std::string> payloads;
  for (const auto& e : shell_->events())
    if (e.event == "meeting://refining") payloads.push_back(e.text);
  EXPECT_EQ(payloads, (std::vector<std::string>{"\"" + std::string(kA) + "\"", "null"}));
}

TEST_F(FinishFixture, EndToEndThroughTheChatCompletionsProvider) {
  vorbellix::testing::FakeServer server;
  // The answer wraps its notes in a Markdown code fence, which must not reach the stored summary.
  nlohmann::json choice = {{"message", {{"content", "```markdown\n### Overview\nThe venue is booked.\n```\n===ACTIONS===\n- You: book the venue"}}}};
  server.on("POST", "/v1/chat/completions", vorbellix::testing::FakeReply::json({{"choices", nlohmann::json::array({choice})}}));
  llm::Endpoints endpoints;
  // Points the provider at the local fake server, so the real request code runs without a model.
  endpoints.ollama = server.url("/v1");
  // Captures the endpoints by value, because the services keep this function beyond the present
  // scope. The install() below is needed for the meeting state to use it.
  services_.models.provider_for_id = [endpoints](std::string_view id) { return llm::provider_for_id({}, id, endpoints); };
  install();
  settings_.polish.provider = "ollama";
  settings_.polish.model = "llama-test";
  add({kA});
  speak(kA, "You", 0, "I will book the venue.");
  ASSERT_TRUE(notes::run_summary(*shell_, meetings_, kA, std::nullopt, settings_));
  EXPECT_EQ(text_of("SELECT summary FROM meetings WHERE id = ?1", kA), "### Overview\nThe venue is booked.");
  EXPECT_EQ(text_of("SELECT owner FROM todos WHERE meeting_id = ?1", kA), "You");
  const auto seen = server.requests("POST", "/v1/chat/completions");
  // A summary step on its own makes a single request; it asks for neither a title nor speaker
  // names.
  ASSERT_EQ(seen.size(), 1u);
  const auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(body["model"], "llama-test");
  EXPECT_EQ(body["max_tokens"], 1400);
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with("You write meeting notes from a transcript."));
  // Each transcript line is sent with its start time in front; a start of 0 ms gives [00:00].
  EXPECT_TRUE(body["messages"][1]["content"].get<std::string>().starts_with("Transcript:\n[00:00] You: I will book the venue."));
}

}  // namespace finish_test
}  // namespace vorbellix::meeting::testing
