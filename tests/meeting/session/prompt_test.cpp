// The meeting's questions on a virtual clock: the pending slot, the deadlines, the answers, the
// command forms and the language watch.
#include "meeting/session/prompt.hpp"

#include <gtest/gtest.h>

#include "app/shell_fixture.hpp"
#include "core/timer.hpp"
#include "fakes/meeting_services.hpp"
#include "meeting/commands/processing_commands.hpp"
#include "meeting/live/live.hpp"
#include "meeting/session/running.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/state.hpp"

namespace vorbellix::meeting::testing {
namespace {

using core::json::Json;
using session::prompt::PromptKind;

class MeetingPrompts : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = vorbellix::testing::headless_shell();
    meetings_.timer = timer_;
    ::vorbellix::testing::FakeMeetingServices fake;
    session::MeetingServices& svc = fake.services;
    fake.effects->on_open_bar_card = [this](vorbellix::platform::Shell&) { ++cards_; };
    session::install_services(meetings_, std::make_shared<const session::MeetingServices>(svc));
  }
  void TearDown() override {
    if (auto g = meetings_.session.lock()) (*g)->running.reset();
  }
  // A meeting in the running slot, without a capture.
  std::shared_ptr<session::MeetingSession> record(const std::string& id) {
    auto s = std::make_shared<session::MeetingSession>();
    s->state.meeting_id = id;
    (*meetings_.session.lock())->running = s;
    return s;
  }
  std::optional<record::StopReason> reason_of(const session::MeetingSession& s) {
    std::lock_guard l(s.stop_reason->m);
    return s.stop_reason->reason;
  }
  std::vector<std::string> prompts() {
    std::vector<std::string> out;
    for (const auto& e : shell_->events())
      if (e.event == "meeting://prompt") out.push_back(e.text);
    return out;
  }
  std::uint64_t ask(const std::string& meeting, PromptKind kind) {
    session::prompt::ask_prompt(*shell_, meetings_, meeting, std::move(kind));
    return session::prompt::pending_prompt(meetings_)->id;
  }
  vorbellix::platform::PageAnswer answer(Json id, std::string choice) {
    return commands::answer_meeting_prompt_command(*shell_, meetings_, Json{{"id", std::move(id)}, {"choice", std::move(choice)}});
  }

  std::shared_ptr<vorbellix::platform::headless::HeadlessShell> shell_;
  std::shared_ptr<core::ManualTimer> timer_ = std::make_shared<core::ManualTimer>();
  MeetingState meetings_;
  int cards_ = 0;
};

TEST(MeetingPromptJson, EachKindWritesItsOwnFieldsInOrder) {
  struct Case {
    PromptKind kind;
    std::string json;
    std::string log;
  };
  const std::vector<Case> cases{
      {session::prompt::EndingSoon{8}, R"({"id":7,"meeting_id":"m","kind":"ending_soon","minutes_left":8})", "EndingSoon { minutes_left: 8 }"},
      {session::prompt::StillGoing{-5}, R"({"id":7,"meeting_id":"m","kind":"still_going","deadline_ms":-5})", "StillGoing { deadline_ms: -5 }"},
      {session::prompt::StillGoing{0}, R"({"id":7,"meeting_id":"m","kind":"still_going","deadline_ms":0})", "StillGoing { deadline_ms: 0 }"},
      {session::prompt::StillTakingNotes{2, 30000}, R"({"id":7,"meeting_id":"m","kind":"still_taking_notes","hours":2,"deadline_ms":30000})",
       "StillTakingNotes { hours: 2, deadline_ms: 30000 }"},
      {session::prompt::Language{"eo"}, R"({"id":7,"meeting_id":"m","kind":"language","language":"eo"})", "Language { language: \"eo\" }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session::prompt::prompt_json({7, "m", c.kind}).dump(), c.json);
    EXPECT_EQ(session::prompt::kind_log_text(c.kind), c.log);
  }
}

TEST_F(MeetingPrompts, ANewerQuestionReplacesTheOldOneWhoseDeadlineThenDoesNothing) {
  auto running = record("a");
  const auto first = ask("a", session::prompt::StillGoing{1});
  const auto second = ask("a", session::prompt::EndingSoon{4});
  EXPECT_GT(second, first);
  EXPECT_EQ(cards_, 2);
  ASSERT_EQ(prompts().size(), 2u);  // no event of its own for the replaced one
  timer_->advance(std::chrono::seconds(31));
  EXPECT_FALSE(reason_of(*running));
  EXPECT_EQ(session::prompt::pending_prompt(meetings_)->id, second);
  EXPECT_EQ(prompts().size(), 2u);
  EXPECT_EQ(answer(first, "keep").error(), "that question was already answered");
}

TEST_F(MeetingPrompts, AnUnansweredStillGoingQuestionEndsTheQuietRecording) {
  auto running = record("a");
  const auto id = ask("a", session::prompt::StillGoing{30000});
  timer_->advance(std::chrono::seconds(29));
  EXPECT_FALSE(reason_of(*running));
  timer_->advance(std::chrono::seconds(1));
  EXPECT_EQ(reason_of(*running), record::StopReason::Silence);
  EXPECT_TRUE(running->stop->load());
  EXPECT_EQ(prompts().back(), "null");
  EXPECT_EQ(answer(id, "keep").error(), "that question was already answered");
}

TEST_F(MeetingPrompts, AnUnansweredNotesQuestionGoesAwayAndTheRecordingContinues) {
  auto running = record("a");
  (void)ask("a", session::prompt::StillTakingNotes{1, 30000});
  timer_->advance(std::chrono::seconds(30));
  EXPECT_FALSE(reason_of(*running));
  EXPECT_FALSE(session::prompt::pending_prompt(meetings_));
  EXPECT_EQ(prompts().back(), "null");
  // Ending soon and language questions have no deadline.
  (void)ask("a", session::prompt::EndingSoon{2});
  (void)ask("a", session::prompt::Language{"eo"});
  timer_->advance(std::chrono::minutes(10));
  EXPECT_TRUE(session::prompt::pending_prompt(meetings_));
  EXPECT_EQ(timer_->pending(), 0u);
}

TEST_F(MeetingPrompts, EachAnswerActsOnTheRecordingMeeting) {
  auto running = record("a");
  ASSERT_TRUE(answer(ask("a", session::prompt::StillGoing{1}), "keep"));
  EXPECT_TRUE(running->control->activity.load());
  ASSERT_TRUE(answer(ask("a", session::prompt::EndingSoon{3}), "extend"));
  ASSERT_TRUE(answer(ask("a", session::prompt::EndingSoon{3}), "extend"));
  EXPECT_EQ(running->control->extension_ms.load(), 3'600'000u);
  running->control->activity = false;
  ASSERT_TRUE(answer(ask("a", session::prompt::StillGoing{1}), "dismiss"));
  EXPECT_FALSE(running->control->activity.load());
  EXPECT_FALSE(reason_of(*running));
  timer_->advance(std::chrono::minutes(1));  // the dismissed question's deadline does nothing
  EXPECT_FALSE(reason_of(*running));

  const auto odd = ask("a", session::prompt::Language{"eo"});
  EXPECT_EQ(answer(odd, "later").error(), "unknown answer later");
  EXPECT_FALSE(session::prompt::pending_prompt(meetings_));
  EXPECT_EQ(prompts().back(), "null");

  ASSERT_TRUE(answer(ask("a", session::prompt::EndingSoon{1}), "stop"));
  EXPECT_EQ(reason_of(*running), record::StopReason::User);
  // Without a recording the answers change nothing and still succeed.
  (*meetings_.session.lock())->running.reset();
  for (const char* choice : {"keep", "extend", "stop", "dismiss"}) EXPECT_TRUE(answer(ask("a", session::prompt::EndingSoon{1}), choice)) << choice;
}

TEST_F(MeetingPrompts, AnOlderIdOrAMalformedIdLeavesThePendingQuestion) {
  const auto old_id = ask("a", session::prompt::EndingSoon{5});
  const auto current = ask("a", session::prompt::EndingSoon{4});
  EXPECT_EQ(answer(old_id, "keep").error(), "that question was already answered");
  for (const Json& bad : {Json(static_cast<double>(current)), Json(std::to_string(current)), Json(-1)}) {
    const auto r = answer(bad, "keep");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("invalid args `id` for command `answer_meeting_prompt`", 0), 0u) << r.error();
  }
  EXPECT_EQ(session::prompt::pending_prompt(meetings_)->id, current);
  const auto shown = commands::meeting_prompt_command(meetings_);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->text, session::prompt::prompt_json(*session::prompt::pending_prompt(meetings_)).dump());
  EXPECT_TRUE(answer(current, "dismiss"));
  EXPECT_EQ(answer(current, "dismiss").error(), "that question was already answered");
  EXPECT_EQ(commands::meeting_prompt_command(meetings_)->text, "null");
}

TEST_F(MeetingPrompts, AMeetingsEndTakesOnlyItsOwnQuestion) {
  (void)ask("a", session::prompt::EndingSoon{2});
  const auto before = prompts().size();
  session::prompt::clear_meeting_prompt(*shell_, meetings_, "b");
  EXPECT_TRUE(session::prompt::pending_prompt(meetings_));
  EXPECT_EQ(prompts().size(), before);
  const auto id = session::prompt::pending_prompt(meetings_)->id;
  session::prompt::clear_meeting_prompt(*shell_, meetings_, "a");
  EXPECT_EQ(prompts().back(), "null");
  EXPECT_EQ(answer(id, "keep").error(), "that question was already answered");
  // The next meeting's questions carry later ids.
  EXPECT_GT(ask("b", session::prompt::EndingSoon{2}), id);
}

TEST(MeetingLanguageWatch, ThreeOfTheLastSixLongLinesAskOncePerLanguage) {
  struct Step {
    std::optional<std::string> language;
    std::string text;
    std::optional<std::string> asked;
  };
  const std::vector<Step> steps{
      {"eo", "saluton", {}},             // short lines never count
      {"eo", "bonan tagon", {}},
      {std::nullopt, "no language here at all", {}},
      {"eo", "mi estas tie", {}},
      {"en", "this one is english", {}},
      {"eo", "kiel vi fartas", {}},
      {"en", "and english again", {}},
      {"eo", "tre bone dankon", "eo"},  // three of five
      {"eo", "ankoraŭ unu linio", {}},  // asked already
      {"en", "english is never asked", {}},
      {"en", "english is never asked", {}},
      {"en", "english is never asked", {}},
  };
  session::prompt::LanguageWatch watch;
  for (const Step& s : steps) EXPECT_EQ(watch.observe(s.language, s.text), s.asked) << s.text;
  session::prompt::LanguageWatch other;
  for (const char* t : {"eins zwei drei", "vier fünf sechs", "sieben acht neun"}) EXPECT_FALSE(other.observe("de", t));
  EXPECT_TRUE(session::prompt::is_unprompted_language("kk"));
  EXPECT_FALSE(session::prompt::is_unprompted_language("EN"));
}

TEST_F(MeetingPrompts, TheLanguageWatchAsksThroughTheMeetingsSink) {
  auto sink = live::make_live_sink(*shell_, meetings_, "a");
  for (int i = 0; i < 3; ++i) sink->line_transcribed(std::string("eo"), "la kato dormas");
  const auto pending = session::prompt::pending_prompt(meetings_);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->meeting_id, "a");
  EXPECT_EQ(pending->kind, PromptKind(session::prompt::Language{"eo"}));
  EXPECT_EQ(timer_->pending(), 0u);
}

}  // namespace
}  // namespace vorbellix::meeting::testing
