/*
 * Runs whole imports against a headless shell and a test database, with a scripted model in place
 * of a real one. A test writes small files, passes their paths to run(), and then compares up to
 * three records of the same import: the returned answers, the events the shell kept, and the rows
 * read back by SQL. The script can answer with fixed text, fail, or hold a model call open, which
 * is how the summary stage is steered. Requests, file descriptions and the file picker are checked
 * through the same fixture without a full import.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/shell_fixture.hpp"
#include "core/json.hpp"
#include "db/query.hpp"
#include "fakes/meeting_services.hpp"
#include "fakes/wait.hpp"
#include "meeting/fixture.hpp"
#include "meeting/import/import_job.hpp"
#include "meeting/notes/notes_fakes.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/state.hpp"
#include "platform/headless/shell.hpp"

namespace vorbellix::meeting::testing {
namespace import_job_test {

using importer::ImportProgress;
using importer::ImportRequest;
using importer::ImportStage;

// One recorded "notetaker://import" report: path (file name only), stage, notes, error.
struct SeenReport {
  std::string file, stage;
  // Expected lists state only whether an id was sent, so they need no id value.
  bool has_meeting = false;
  // A reading or failed report carries 0, a single document 1, and the three-row CSV below 3.
  std::uint32_t notes = 0;
  std::optional<std::string> error;
  bool operator==(const SeenReport&) const = default;
};

// Model, settings, profile and clock are all set here, so a test changes just the one it is about.
class ImportJobFixture : public MeetingsFixture {
 protected:
  void SetUp() override {
    MeetingsFixture::SetUp();
    // The meeting state and its database part each hold a clock, and both get the fixture's.
    meetings_.clock = clock_;
    meetings_.db.clock = clock_;
    shell_ = vorbellix::testing::headless_shell();
    // Settings are read at the time of the call, so a test may still change settings_ after SetUp.
    fake_.effects->on_settings = [this] { return settings_; };
    fake_.effects->on_profile = [] { return std::optional<session::ProfileNames>(session::ProfileNames{std::string("Dana Reyes"), std::nullopt}); };
    services_.models = fake_access(script_);
    settings_.polish.provider = "openai";
    settings_.polish.model = "gpt-test";
    // The combined test looks for the words before the marker line at the very start of the stored
    // summary.
    script_->fallback = std::string("Talked about the plan.\n===ACTIONS===\n");
    // This copies services_ into a shared const object, so its fields must be filled in before
    // this line. The script stays adjustable because it is shared by pointer.
    session::install_services(meetings_, std::make_shared<const session::MeetingServices>(services_));
  }
  // A model call still held is let go first, so no thread is left waiting on the script when the
  // base teardown runs.
  void TearDown() override {
    script_->release();
    MeetingsFixture::TearDown();
  }
  fs::path put(const std::string& name, const std::string& text) {
    return vorbellix::testing::write_text(home_dir() / "in" / name, text);
  }
  // Test inputs go beside the data folder, not inside it.
  fs::path home_dir() const { return data().parent_path(); }
  // Keeps the order of sending and cuts each path to its file name, so expected lists are free of
  // the temporary folder. A JSON null error becomes an empty optional, which differs from an empty
  // message.
  std::vector<SeenReport> reports() {
    std::vector<SeenReport> out;
    for (const auto& e : shell_->events()) {
      if (e.event != "notetaker://import") continue;
      const auto& p = e.payload;
      out.push_back({fs::path(p["path"].get<std::string>()).filename().string(), p["stage"].get<std::string>(),
                     !p["meeting_id"].is_null(), p["notes"].get<std::uint32_t>(),
                     p["error"].is_null() ? std::nullopt : std::optional<std::string>(p["error"].get<std::string>())});
    }
    return out;
  }
  std::size_t meeting_events() {
    std::size_t n = 0;
    for (const auto& e : shell_->events()) n += e.event == "meeting://meeting";
    return n;
  }
  // A failed query, no row and a NULL column all give "(null)", so a comparison fails with
  // readable text instead of reading an empty value.
  std::string one(const std::string& sql, const std::string& id) {
    auto v = db::query_one(conn(), sql, {id}, [](const db::Row& r) { return r.get<std::optional<std::string>>(0); });
    const std::optional<std::string> s = v && *v ? **v : std::nullopt;
    return s.value_or("(null)");
  }
  // Each segment becomes source|speaker|start-end|text, so a whole transcript compares as one
  // list.
  std::vector<std::string> lines(const std::string& id) {
    std::vector<std::string> out;
    auto ok = db::query_all(conn(), "SELECT source, speaker, start_ms, end_ms, text FROM segments WHERE meeting_id = ?1 ORDER BY id", {id},
                            [&](const db::Row& r) -> db::Status {
                              out.push_back(*r.get<std::string>(0) + "|" + *r.get<std::string>(1) + "|" +
                                            std::to_string(*r.get<std::int64_t>(2)) + "-" + std::to_string(*r.get<std::int64_t>(3)) +
                                            "|" + *r.get<std::string>(4));
                              return {};
                            });
    // A failed query marks the test as failed, and the rows gathered so far are still returned.
    EXPECT_TRUE(ok);
    return out;
  }
  // Blocks until the import has ended, so the events and rows can be read straight after it. By
  // default files are summarized and each becomes its own import.
  std::vector<ImportProgress> run(std::vector<std::string> paths, bool summarize = true, bool combine = false,
                                  std::optional<std::string> title = std::nullopt) {
    ImportRequest r;
    r.paths = std::move(paths);
    r.summarize = summarize;
    r.combine = combine;
    r.title = std::move(title);
    return importer::import_meeting_files(*shell_, meetings_, turns_, r);
  }

  std::shared_ptr<vorbellix::platform::headless::HeadlessShell> shell_;
  std::shared_ptr<ProviderScript> script_ = std::make_shared<ProviderScript>();
  ::vorbellix::testing::FakeMeetingServices fake_;
  // Bound to a member of fake_, so it has to stay declared after it.
  session::MeetingServices& services_ = fake_.services;
  settings::Settings settings_ = settings::default_settings();
  MeetingState meetings_;
  // Shared by the calls of one test, which is what lets a second import wait for the first.
  importer::ImportTurns turns_;
};

TEST_F(ImportJobFixture, MixedFolderReportsEachFileAndOneFailureEndsOnlyItself) {
  const auto dir = home_dir() / "in";
  // The three speakers cover both ways to be the local user: the word YOU, and the name that
  // on_profile gives.
  put("a_call.srt", "1\n00:00:01,000 --> 00:00:02,000\nYOU: hello\n\n2\n00:00:03,000 --> 00:00:04,000\nDana Reyes: me too\n\n"
                    "3\n00:00:05,000 --> 00:00:06,000\nSam: hi\n");
  put("b-notes.md", "Plans for the launch.\n");
  put("c.srt", "nothing timed here\n");
  // One row has notes, one a transcript and one just a title, and all three count as notes in the
  // done report.
  put("d.csv", "document_title,notes,transcript\nOne,n1,\nTwo,,\"Ana: x\"\nThree,,\n");
  put("e.xyz", "skipped");
  const auto answers = run({dir.string()}, false);
  // Five files were written, but e.xyz has no importable kind and gets neither an answer nor a
  // report.
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(reports(), (std::vector<SeenReport>{
                           {"a_call.srt", "reading", false, 0, std::nullopt},
                           {"a_call.srt", "done", true, 1, std::nullopt},
                           {"b-notes.md", "reading", false, 0, std::nullopt},
                           {"b-notes.md", "done", true, 1, std::nullopt},
                           {"c.srt", "reading", false, 0, std::nullopt},
                           {"c.srt", "failed", false, 0, std::string("no cues in this subtitle file")},
                           {"d.csv", "reading", false, 0, std::nullopt},
                           {"d.csv", "done", true, 3, std::nullopt},
                       }));
  // One event for each file that succeeded, even though d.csv brought in three notes.
  EXPECT_EQ(meeting_events(), 3u);
  const auto call = *answers[0].meeting_id;
  // YOU and Dana Reyes both become mic|You, while Sam stays an imported speaker. The end time
  // equals the start: the cue from 1 to 2 seconds is stored as 1000-1000.
  EXPECT_EQ(lines(call), (std::vector<std::string>{"mic|You|1000-1000|hello", "mic|You|3000-3000|me too", "imported|Sam|5000-5000|hi"}));
  EXPECT_EQ(one("SELECT title FROM meetings WHERE id = ?1", call), "a call");
  EXPECT_EQ(one("SELECT import_source FROM meetings WHERE id = ?1", call), "file");
  EXPECT_EQ(one("SELECT status FROM meetings WHERE id = ?1", call), "ready");
  EXPECT_EQ(one("SELECT notes FROM meetings WHERE id = ?1", *answers[1].meeting_id), "Plans for the launch.");
  // For a file of several meetings the answer holds the id of the first, here the row titled One.
  EXPECT_EQ(one("SELECT title FROM meetings WHERE id = ?1", *answers[3].meeting_id), "One");
  EXPECT_EQ(one("SELECT import_source FROM meetings WHERE id = ?1", *answers[3].meeting_id), "granola");
  EXPECT_EQ(one("SELECT notes FROM meetings WHERE id = ?1", *answers[3].meeting_id), "n1");
  // Unlike SeenReport, the JSON has the full path, and it writes the absent id as null.
  const auto json = importer::import_progress_json(answers[2]);
  EXPECT_EQ(core::json::compact(json), R"({"path":")" + (dir / "c.srt").string() +
                                           R"(","stage":"failed","meeting_id":null,"notes":0,"error":"no cues in this subtitle file"})");
}

TEST_F(ImportJobFixture, CombinedMeetingTakesDocumentsAndIsSummarizedOnce) {
  const auto one_md = put("first_file.md", "Alpha text.");
  const auto two_md = put("second.txt", "Beta text.");
  const auto bad = put("broken.vtt", "WEBVTT\n");
  // A title of spaces counts as none, so the meeting is named after the first file. The broken
  // file sits in the middle to show that merging goes on past it.
  const auto answers = run({one_md.string(), bad.string(), two_md.string()}, true, true, std::string("   "));
  ASSERT_EQ(answers.size(), 3u);
  // The failure first, then the merged files in the order merged.
  EXPECT_EQ(answers[0].stage, ImportStage::Failed);
  EXPECT_EQ(answers[1].path, one_md.string());
  EXPECT_EQ(answers[2].path, two_md.string());
  EXPECT_EQ(answers[1].meeting_id, answers[2].meeting_id);
  const auto id = *answers[1].meeting_id;
  EXPECT_EQ(one("SELECT title FROM meetings WHERE id = ?1", id), "first file");
  EXPECT_EQ(one("SELECT notes FROM meetings WHERE id = ?1", id), "## first file\n\nAlpha text.\n\n## second\n\nBeta text.");
  // Position 0 means that the summary starts with the scripted text.
  EXPECT_EQ(one("SELECT summary FROM meetings WHERE id = ?1", id).find("Talked about the plan."), 0u);
  EXPECT_EQ(script_->seen().size(), 1u);  // one summary for the combined meeting
  const auto seen = reports();
  std::vector<std::string> stages;
  for (const auto& r : seen) stages.push_back(r.file + ":" + r.stage);
  // Each good file reports summarizing as soon as it is merged, before the next is read. The done
  // reports wait for the one shared summary and so come last, together.
  EXPECT_EQ(stages, (std::vector<std::string>{"first_file.md:reading", "first_file.md:summarizing", "broken.vtt:reading",
                                              "broken.vtt:failed", "second.txt:reading", "second.txt:summarizing",
                                              "first_file.md:done", "second.txt:done"}));
}

TEST_F(ImportJobFixture, SummaryFailureIsCarriedOnDone) {
  // Replaces the scripted answer after SetUp, so the model call of this import fails.
  script_->fallback = std::unexpected(llm::LlmError{llm::LlmError::Kind::Message, "the model is asleep"});
  const auto answers = run({put("n.md", "Some notes.").string()});
  ASSERT_EQ(answers.size(), 1u);
  // The notes were stored before the summary failed, so the file is done and the error travels
  // beside the meeting id.
  EXPECT_EQ(answers[0].stage, ImportStage::Done);
  ASSERT_TRUE(answers[0].error);
  EXPECT_NE(answers[0].error->find("the model is asleep"), std::string::npos) << *answers[0].error;
  EXPECT_EQ(one("SELECT notes FROM meetings WHERE id = ?1", *answers[0].meeting_id), "Some notes.");
  const auto seen = reports();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].stage, "summarizing");
}

TEST_F(ImportJobFixture, RequestsParseAsObjectOrArrayWithDefaults) {
  using core::json::Json;
  auto object = importer::parse_import_request(Json::parse(R"({"paths":["/a"]})"));
  ASSERT_TRUE(object);
  EXPECT_TRUE(object->summarize);
  EXPECT_FALSE(object->combine);
  // The array form is positional: paths, combine, title. It has no value for summarize here, so
  // that stays true.
  auto array = importer::parse_import_request(Json::parse(R"([["/a","/b"], true, "T"])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->paths.size(), 2u);
  EXPECT_TRUE(array->combine);
  EXPECT_EQ(array->title, "T");
  EXPECT_TRUE(array->summarize);
  // The paths are required and must be a list: leaving them out or giving a single string is
  // refused.
  EXPECT_FALSE(importer::parse_import_request(Json::parse(R"({"combine":true})")));
  EXPECT_FALSE(importer::parse_import_request(Json::parse(R"({"paths":"/a"})")));
  // An empty list answers an empty list and sends nothing.
  auto answer = importer::import_files_command(*shell_, meetings_, turns_, Json::parse(R"({"request":{"paths":[]}})"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, "[]");
  EXPECT_TRUE(reports().empty());
}

TEST_F(ImportJobFixture, TwoImportsAtOnceRunOneAfterTheOther) {
  // Set before the first import starts, or its model call could finish before the second is
  // launched.
  script_->hold = true;
  const auto first = put("first.md", "First.");
  const auto second = put("second.md", "Second.");
  auto a = std::async(std::launch::async, [&] { return run({first.string()}); });
  // Wait until the first import is inside its summary (its model call is held open).
  EXPECT_TRUE(vorbellix::testing::wait_until("the first import's summary", std::chrono::seconds(30), [&] {
    // The import thread changes the count, so it is read under the script's own lock.
    std::lock_guard l(script_->m);
    return script_->waiting > 0;
  }));
  auto b = std::async(std::launch::async, [&] { return run({second.string()}); });
  // Gives the second import time to report if nothing holds it back. The order check at the end
  // does not depend on this wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const auto& r : reports()) EXPECT_NE(r.file, "second.md") << "the second import started before the first ended";
  // Has to come before the get() calls, since the first import cannot end while its model call is
  // held.
  script_->release();
  EXPECT_EQ(a.get().size(), 1u);
  EXPECT_EQ(b.get().size(), 1u);
  const auto seen = reports();
  ASSERT_EQ(seen.size(), 6u);
  // Each import sends three reports, so index 2 is the end of the first and index 3 the start of
  // the second.
  EXPECT_EQ(seen[2].file + seen[2].stage, "first.mddone");
  EXPECT_EQ(seen[3].file + seen[3].stage, "second.mdreading");
}

TEST_F(ImportJobFixture, DescriptionsExpandFoldersAndKeepEveryPath) {
  // The folder holds b before a, an unknown extension and a subfolder named like a text file. The
  // expected list has a then b, and neither of the others.
  const auto dir = home_dir() / "pick";
  vorbellix::testing::write_text(dir / "b.txt", "12345");
  vorbellix::testing::write_text(dir / "a.srt", "x");
  vorbellix::testing::write_text(dir / "c.xyz", "x");
  fs::create_directories(dir / "sub.txt");
  const auto talk = vorbellix::testing::write_text(home_dir() / "TALK.MP3", "abc");
  // Paths named directly are treated differently from folder contents: the repeat, the unknown
  // kind and the absent files all stay.
  const std::vector<std::string> paths = {dir.string(), talk.string(), talk.string(), (home_dir() / "gone.XYZ").string(),
                                          (home_dir() / "gone.md").string()};
  const auto json = core::json::compact(importer::import_file_json(importer::describe_files(paths)));
  const auto h = home_dir().string();
  // An absent file has size 0 but still gets a kind from its extension, so gone.md is a document
  // and gone.XYZ has null.
  EXPECT_EQ(json, "[" R"({"path":")" + h + R"(/pick/a.srt","name":"a.srt","size":1,"kind":"transcript"},)" R"({"path":")" + h +
                      R"(/pick/b.txt","name":"b.txt","size":5,"kind":"document"},)" R"({"path":")" + h +
                      R"(/TALK.MP3","name":"TALK.MP3","size":3,"kind":"audio"},)" R"({"path":")" + h +
                      R"(/TALK.MP3","name":"TALK.MP3","size":3,"kind":"audio"},)" R"({"path":")" + h +
                      R"(/gone.XYZ","name":"gone.XYZ","size":0,"kind":null},)" R"({"path":")" + h +
                      R"(/gone.md","name":"gone.md","size":0,"kind":"document"}])");
}

TEST_F(ImportJobFixture, PickerAnswersEveryDialogOutcome) {
  vorbellix::platform::headless::ScriptedFileDialogs dialogs;
  const auto file = vorbellix::testing::write_text(home_dir() / "x.vtt", "x");
  // The relative path stands for a choice that is not a local file, and it is left out of the
  // answer.
  dialogs.answer_open({file, fs::path("relative/not-local.txt")});
  auto chosen = importer::pick_import_files_command(&dialogs);
  ASSERT_TRUE(chosen);
  EXPECT_NE(chosen->text.find(R"("name":"x.vtt")"), std::string::npos);
  EXPECT_EQ(chosen->text.find("not-local"), std::string::npos);
  ASSERT_EQ(dialogs.open_requests.size(), 1u);
  EXPECT_TRUE(dialogs.open_requests[0].multiple);
  ASSERT_EQ(dialogs.open_requests[0].filters.size(), 1u);
  EXPECT_EQ(dialogs.open_requests[0].filters[0].name, "Notes");
  // This count changes whenever an importable extension is added or removed.
  EXPECT_EQ(dialogs.open_requests[0].filters[0].extensions.size(), 30u);
  // Cancelled, and no dialog at all.
  auto cancelled = importer::pick_import_files_command(&dialogs);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->text, "[]");
  EXPECT_EQ(importer::pick_import_files_command(nullptr).error(), "the file dialog went away");
}

}  // namespace import_job_test
}  // namespace vorbellix::meeting::testing
