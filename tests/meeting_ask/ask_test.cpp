/*
 * Checks the request text that a question or quick action sends to the model, the chat rows it
 * leaves behind and the excerpts chosen from the meetings. The fixture tests run commands against
 * a test database and a scripted model, then compare the recorded request, the stored thread and
 * the events; the plain TESTs call the text helpers directly. With a manual clock and a pinned
 * zone, whole prompts can be compared word for word. settings_, script_ and marks_ are shared
 * between the calls of one test, so the order of its steps counts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/time_zone.hpp"
#include "fakes/meeting_services.hpp"
#include "meeting/ask/ask.hpp"
#include "meeting/lines/ask_context.hpp"
#include "meeting/session/stages.hpp"
#include "meeting_ask/ask_fakes.hpp"
#include "meeting_ask/ask_fixture.hpp"
#include "text/words.hpp"

namespace vorbellix::meeting::testing {
namespace {

namespace ma = meeting::ask;
using core::json::Json;
using std::chrono::milliseconds;

// 2025-03-15T12:00:00Z is 13:00 in the pinned zone.
constexpr const char* kTodayLine = "Today is 2025-03-15 (Saturday), local time 13:00.";

// The zone is an hour ahead of UTC, so a time printed without the conversion shows up as a wrong
// hour: noon UTC has to read 13:00.
class AskMeetings : public AskFixture {
 protected:
  AskMeetings() : AskFixture(std::make_shared<core::FixedOffsetZone>(std::chrono::hours(1))) {}

  meeting::CatchUpMarks marks_;
  // script_ takes the fixture's clock, so a piece's delay also moves the time the command
  // measures. install() comes last, when the provider and model names are set.
  void SetUp() override {
    AskFixture::SetUp();
    script_->clock = clock_;
    settings_.polish.provider = "openai";
    settings_.polish.model = "gpt-test";
    install();
  }
  // The settings lambda holds this and copies settings_ at the time of the call. The services are
  // copied into the shared object because fake ends with this function. Tests that change
  // settings_ run install() again before the next command.
  void install() {
    ::vorbellix::testing::FakeMeetingServices fake;
    session::MeetingServices& services = fake.services;
    fake.effects->on_settings = [this] { return settings_; };
    services.models = stream_access(script_);
    session::install_services(meetings_, std::make_shared<const session::MeetingServices>(services));
  }
  std::string ask(const std::string& json) {
    return answer_of(ma::ask_meetings_command(*shell_, meetings_, Json::parse(json)));
  }
  // marks_ goes into the call, which lets a second catch-up know where the first one ended. The
  // label has outer blanks here and is stored as "Catch me up".
  std::string quick(const std::string& meeting, const std::string& action) {
    return answer_of(ma::meeting_quick_action_command(
        *shell_, meetings_, marks_,
        Json{{"meetingId", meeting}, {"action", action}, {"label", " Catch me up "}, {"nothingNew", "Nothing new yet."}}));
  }
  // Gives an empty request when none was made, as back() on an empty vector is undefined.
  llm::CompletionRequest last_request() {
    const auto seen = script_->seen();
    EXPECT_FALSE(seen.empty());
    return seen.empty() ? llm::CompletionRequest{} : seen.back();
  }
  std::vector<std::string> thread_rows(std::string_view where, db::Args args = {}) {
    std::vector<std::string> out;
    auto ok = db::query_all(conn(), std::string("SELECT role, content FROM chat WHERE ") + std::string(where) + " ORDER BY id",
                            args, [&](const db::Row& r) -> db::Status {
                              out.push_back(r.get<std::string>(0).value_or("?") + ": " + r.get<std::string>(1).value_or("?"));
                              return {};
                            });
    EXPECT_TRUE(ok);
    return out;
  }

  std::shared_ptr<StreamScript> script_ = std::make_shared<StreamScript>();
  settings::Settings settings_ = settings::default_settings();
};

// The project id is sent as well, but the meeting decides: the prompt is the one for a single
// meeting and "Other" is absent. Of the nine turns 0 to 8, the last six, 3 to 8, go into the
// history; the new question stands after them and is not repeated there.
TEST_F(AskMeetings, OneMeetingSeesOnlyThatMeetingWithTheLastSixTurns) {
  add_meeting(kA, "Budget review", kNowMs - kDayMs, std::nullopt, R"(["Ana","Bo"])");
  add_meeting(kB, "Other", kNowMs);
  exec("UPDATE meetings SET summary = ' We agreed on Q3. ' WHERE id = ?1", {kA});
  add_segment(kA, "Them", "The budget is ten thousand.", 0);
  add_project(kP1, "P", 1);
  // These take ids 1 to 9 in the new table, so id > 9 below selects just the rows the command
  // adds.
  for (int i = 0; i < 9; ++i)
    exec("INSERT INTO chat (meeting_id, role, content, created_at, sync_id) VALUES (?1, ?2, ?3, 1, ?4)",
         {kA, std::string(i % 2 ? "assistant" : "user"), fmt::format("turn {}", i), fmt::format("s{}", i)});
  // The first piece goes out at once. The second comes 100 ms later, past the 50 ms throttle, so
  // the view gets two events, the second with the whole text so far.
  script_->answers.push_back({{milliseconds(5), "It is "}, {milliseconds(100), "ten thousand."}});

  const Json answer = Json::parse(ask(fmt::format(R"({{"question":"  What budget did we agree?  ","meetingId":"{}","projectId":"{}"}})", kA, kP1)));
  EXPECT_EQ(answer.at("role"), "assistant");
  EXPECT_EQ(answer.at("content"), "It is ten thousand.");
  EXPECT_EQ(answer.at("meeting_id"), kA);
  const llm::CompletionRequest r = last_request();
  EXPECT_EQ(r.model, "gpt-test");
  EXPECT_EQ(r.max_tokens, 900u);
  EXPECT_EQ(r.timeout_ms, 120000u);
  EXPECT_FLOAT_EQ(r.temperature, 0.3f);
  // rfind(text, 0) == 0 is a prefix test; the language named after the prefix is left open.
  EXPECT_EQ(r.system.rfind(std::string(ma::kMeetingPrompt) + "\n\nWrite the answer in ", 0), 0u);
  EXPECT_EQ(r.user, std::string(kTodayLine) +
                        "\n\n# Meetings\n## Budget review\nid: " + kA +
                        "\nstarted: 2025-03-14 13:00\nattendees: Ana, Bo\n\n### Summary\nWe agreed on Q3.\n\n### Transcript\n"
                        "[00:00] Them: The budget is ten thousand.\n\n\n"
                        "Earlier in this chat:\nAssistant: turn 3\nUser: turn 4\nAssistant: turn 5\nUser: turn 6\nAssistant: turn 7\n"
                        "User: turn 8\n\nUser: What budget did we agree?");
  EXPECT_EQ(thread_rows("meeting_id = ?1 AND id > 9", {kA}),
            (std::vector<std::string>{"user: What budget did we agree?", "assistant: It is ten thousand."}));
  std::vector<std::string> deltas;
  for (const auto& e : shell_->events()) deltas.push_back(e.payload.at("text").get<std::string>());
  EXPECT_EQ(deltas, (std::vector<std::string>{"It is", "It is ten thousand."}));
}

// An empty meetings section has a different sentence for each reason: nothing stored, a project
// without notes, or a time span that holds nothing. The model is asked in all three cases.
TEST_F(AskMeetings, EmptyScopesSayWhatIsMissing) {
  ask(R"({"question":"anything"})");
  EXPECT_EQ(last_request().user, std::string(kTodayLine) + "\n\n# Meetings\nThere are no meetings yet.\n\nUser: anything");
  EXPECT_EQ(last_request().system.substr(0, ma::kMeetingsPrompt.size()), ma::kMeetingsPrompt);

  add_project(kP1, " Launch ", 1);
  exec("UPDATE projects SET description = 'The spring launch.'");
  ask(fmt::format(R"({{"question":"anything","projectId":"{}"}})", kP1));
  EXPECT_EQ(last_request().user, std::string(kTodayLine) +
                                      "\n\n# Project: Launch\nThe spring launch.\n\n# Meetings\nThere are no notes in this "
                                      "project yet.\n\nUser: anything");
  EXPECT_EQ(last_request().system.substr(0, ma::kProjectPrompt.size()), ma::kProjectPrompt);

  // The project now has a meeting, ten days old, while since reaches back one day, so it is the
  // time span that empties the list.
  add_meeting(kA, "Old one", kNowMs - 10 * kDayMs, std::string(kP1));
  ask(fmt::format(R"({{"question":"anything","projectId":"{}","since":{}}})", kP1, kNowMs - kDayMs));
  EXPECT_NE(last_request().user.find("# Meetings\nThere are no meetings in the chosen time span.\n"), std::string::npos);
}

TEST_F(AskMeetings, WindowAndProjectNarrowTheCandidatesAndTheNewestFillIn) {
  add_project(kP1, "P", 1);
  add_meeting(kA, "alpha", kNowMs - 3 * kDayMs);
  add_meeting(kB, "beta", kNowMs - 2 * kDayMs, std::string(kP1));
  add_meeting(kC, "gamma", kNowMs - kDayMs);
  add_todo(kB, "Ship it", false, 0);
  add_todo(kB, "Done already", true, 1);
  // Collects the text after "## " up to the line end. It would also match inside "### ", so it
  // suits these listings, where a meeting has no subheadings.
  auto headings = [](const std::string& user) {
    std::vector<std::string> out;
    for (std::size_t at = user.find("## "); at != std::string::npos; at = user.find("## ", at + 3))
      out.push_back(user.substr(at + 3, user.find('\n', at) - at - 3));
    return out;
  };
  // A question that matches nothing: the newest meetings, without "matched:" lines.
  ask(R"({"question":"zebra"})");
  EXPECT_EQ(headings(last_request().user), (std::vector<std::string>{"gamma", "beta", "alpha"}));
  EXPECT_EQ(last_request().user.find("matched:"), std::string::npos);
  // A title hit comes with its snippet.
  ask(R"({"question":"alpha"})");
  EXPECT_EQ(headings(last_request().user), std::vector<std::string>{"alpha"});
  EXPECT_NE(last_request().user.find("matched: "), std::string::npos);
  // The window [since, until).
  ask(fmt::format(R"({{"question":"zebra","since":{},"until":{}}})", kNowMs - 2 * kDayMs, kNowMs - kDayMs));
  // beta starts exactly at since and stays in; gamma starts exactly at until and is left out.
  EXPECT_EQ(headings(last_request().user), std::vector<std::string>{"beta"});
  // The project's header carries its open items.
  ask(fmt::format(R"({{"question":"zebra","projectId":"{}"}})", kP1));
  // "Done already" is stored as done, so it is missing from the project's list and from beta's own
  // line.
  EXPECT_NE(last_request().user.find("# Project: P\nOpen action items:\n- Ship it\n\n# Meetings\n## beta\n"), std::string::npos);
  EXPECT_NE(last_request().user.find("open action items: Ship it\n"), std::string::npos);
}

// Each summary has 300 words, far more than its share, so the number counted at the end is the cut
// itself: 1300 / 12 is 108.3, rounded down.
TEST_F(AskMeetings, LocalModelGetsTheSmallBudgetShare) {
  settings_.polish.provider = "local.llama";
  install();
  std::string words;
  for (int i = 0; i < 300; ++i) words += fmt::format("w{} ", i);
  for (int i = 0; i < 6; ++i) {
    const std::string id = fmt::format("0195a1b2-0000-7000-8000-{:012}", 300 + i);
    add_meeting(id, fmt::format("m{}", i), kNowMs - i);
    exec("UPDATE meetings SET summary = ?2 WHERE id = ?1", {id, words});
  }
  ask(R"({"question":"zebra"})");
  const std::string user = last_request().user;
  // 1,300 words over six meetings, halved: 108 words of each summary.
  const std::size_t at = user.find("summary: ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text::count_words(user.substr(at + 9, user.find('\n', at) - at - 9)), 108u);
}

// The question is stored before the model is reached, so it stays in the thread when the model or
// the provider fails. A meeting or project that does not exist is refused without leaving a row.
TEST_F(AskMeetings, FailuresKeepTheQuestionAndStoreNoAnswer) {
  add_meeting(kA, "a", kNowMs);
  script_->failure = llm::LlmError::message_of("the model is overloaded");
  EXPECT_EQ(ask(fmt::format(R"({{"question":"why?","meetingId":"{}"}})", kA)), "refused: the model is overloaded");
  EXPECT_EQ(thread_rows("meeting_id IS NOT NULL"), std::vector<std::string>{"user: why?"});
  script_->failure.reset();
  EXPECT_EQ(ask(fmt::format(R"({{"question":"why?","meetingId":"{}"}})", kB)),
            fmt::format("refused: meeting {} does not exist", kB));
  EXPECT_EQ(ask(fmt::format(R"({{"question":"why?","projectId":"{}"}})", kP1)),
            fmt::format("refused: project {} does not exist", kP1));
  settings_.polish.provider = "nobody";
  install();
  EXPECT_EQ(ask(R"({"question":"why?"})"), "refused: no AI provider called nobody");
  settings_.polish.provider = "ollama";
  install();
  EXPECT_EQ(ask(R"({"question":"why?"})"), "refused: Ollama is not running — start it, or choose another model in Settings");
  // Two rows, from the two provider failures; the question for the unknown project added none.
  EXPECT_EQ(thread_rows("meeting_id IS NULL"), (std::vector<std::string>{"user: why?", "user: why?"}));
}

// The Russian sentence gets a rule that names its language, while the single word "budget?" gets
// the general one. history_text takes the last six of nine turns, and for an empty thread it gives
// an empty string without the heading.
TEST_F(AskMeetings, LanguageOfTheQuestionSetsTheAnswerLanguage) {
  EXPECT_EQ(ma::answer_language_rule("P", "Что мы решили по бюджету?"),
            "P\n\nWrite the answer in Russian, the language of the request, even where the meetings are in another language.");
  EXPECT_EQ(ma::answer_language_rule("P", "budget?"), "P\n\nWrite the answer in the language of the request.");
  std::vector<ma::ChatMessage> nine(9);
  for (int i = 0; i < 9; ++i) nine[i] = {std::nullopt, std::nullopt, std::nullopt, i % 2 ? "assistant" : "user", fmt::format("t{}", i), 0};
  EXPECT_EQ(ma::history_text(nine), "Earlier in this chat:\nAssistant: t3\nUser: t4\nAssistant: t5\nUser: t6\nAssistant: t7\nUser: t8\n\n");
  EXPECT_EQ(ma::history_text({}), "");
}

// Follows the mark through three catch-ups. The first covers both lines. The second finds two
// words from Them and a long line from You, which does not count as news, so it answers with the
// given text. The third sends the line at 02:00 alone: the lines at 01:00 and 01:02 count as
// covered, although the second catch-up asked no model.
TEST_F(AskMeetings, CatchUpsCoverOnlyWhatOthersSaidSinceTheLastOne) {
  const std::string id = core::ids::v4();
  add_meeting(id, "live", kNowMs);
  add_segment(id, "Them", "We moved the launch to the ninth of May.", 0);
  add_segment(id, "You", "Okay.", 4000);
  EXPECT_EQ(Json::parse(quick(id, "missed")).at("content"), "an answer");
  EXPECT_EQ(last_request().user, "Recent meeting transcript:\n[00:00] Them: We moved the launch to the ninth of May.\n[00:04] You: Okay.");
  EXPECT_EQ(last_request().max_tokens, 500u);
  EXPECT_EQ(last_request().system.substr(0, ma::kMissedPrompt.size()), ma::kMissedPrompt);
  // Kept to show that the next catch-up makes no request, though its question and answer are still
  // stored in the thread.
  const std::size_t asked = script_->seen().size();

  add_segment(id, "Them", "Sounds good.", 60000);
  add_segment(id, "You", "I will write the long summary of everything we said today for the whole team.", 62000);
  EXPECT_EQ(Json::parse(quick(id, "missed")).at("content"), "Nothing new yet.");
  EXPECT_EQ(script_->seen().size(), asked);

  add_segment(id, "Them", "Then we also need a budget for the new office in Berlin.", 120000);
  quick(id, "missed");
  EXPECT_EQ(last_request().user, "Recent meeting transcript:\n[02:00] Them: Then we also need a budget for the new office in Berlin.");
  EXPECT_EQ(thread_rows("meeting_id = ?1", {id}),
            (std::vector<std::string>{"user: Catch me up", "assistant: an answer", "user: Catch me up",
                                      "assistant: Nothing new yet.", "user: Catch me up", "assistant: an answer"}));
  // Questions always ask, over every line.
  quick(id, "questions");
  EXPECT_EQ(last_request().system.substr(0, ma::kQuestionsPrompt.size()), ma::kQuestionsPrompt);
  EXPECT_EQ(last_request().user.rfind("Recent meeting transcript:\n[00:00] Them: We moved", 0), 0u);
}

// Without lines a catch-up answers with no model, which the provider "nobody" shows, and it sets
// no mark. The questions action still goes to the model, with an empty transcript.
TEST_F(AskMeetings, QuickActionsWithoutLinesOrWithBadArguments) {
  const std::string id = core::ids::v4();
  add_meeting(id, "silent", kNowMs);
  settings_.polish.provider = "nobody";  // a catch-up with nothing new needs no model
  install();
  EXPECT_EQ(Json::parse(quick(id, "missed")).at("content"), "Nothing new yet.");
  EXPECT_EQ(marks_.get(id), std::nullopt);
  EXPECT_EQ(quick(id, "questions"), "refused: no AI provider called nobody");
  settings_.polish.provider = "openai";
  install();
  EXPECT_EQ(Json::parse(quick(id, "questions")).at("content"), "an answer");
  EXPECT_EQ(last_request().user, "Recent meeting transcript:\n");
  // Counted here to show that the calls with bad arguments leave no rows: first an unknown action,
  // then a call without nothingNew.
  const std::size_t stored = thread_rows("meeting_id = ?1", {id}).size();
  EXPECT_EQ(quick(id, "later").rfind("refused: ", 0), 0u);
  EXPECT_EQ(answer_of(ma::meeting_quick_action_command(*shell_, meetings_, marks_, Json{{"meetingId", id}, {"action", "missed"}, {"label", "x"}}))
                .rfind("refused: ", 0),
            0u);
  EXPECT_EQ(thread_rows("meeting_id = ?1", {id}).size(), stored);
  EXPECT_EQ(quick(kD, "missed"), fmt::format("refused: meeting {} does not exist", kD));
}

// The lines run from oldest to newest and are taken from the end. The newest one is kept even when
// it alone has 450 words; in the second case 10 + 10 = 20 words fit and 450 more would pass 400,
// so the oldest line drops out. The order is unchanged.
TEST(QuickActionLines, NewestLinesWithinFourHundredWords) {
  std::string words450;
  for (int i = 0; i < 450; ++i) words450 += "w ";
  std::string words10 = "a b c d e f g h i j";
  EXPECT_EQ(ma::newest_lines(std::vector<std::string>{words10, words450}, 400), std::vector<std::string>{words450});
  EXPECT_EQ(ma::newest_lines(std::vector<std::string>{words450, words10, words10}, 400),
            (std::vector<std::string>{words10, words10}));
  EXPECT_TRUE(ma::newest_lines({}, 400).empty());
}

// Words of two characters, such as ok, is and Q3, are dropped. The others are put in lower case
// and split at the hyphen, and a repeated word is kept twice.
TEST(MeetingContext, KeywordsAndExcerptsWithinTheBudget) {
  EXPECT_EQ(lines::keywords("ok, is it Q3 or Q4?"), std::vector<std::string>{});
  EXPECT_EQ(lines::keywords("Budget, BUDGET and Straße-plan"), (std::vector<std::string>{"budget", "budget", "and", "straße", "plan"}));
  // Five lines of three words make 15 in total, so a budget of 6 has room for two lines.
  const std::vector<std::string> lines{"alpha one two", "b c d", "e f g", "h i j", "omega k l"};
  // Everything fits.
  EXPECT_EQ(lines::relevant_excerpts(lines, "x", 15), lines);
  // A hit at the first line: the first line (twice), then the second, then from the start.
  EXPECT_EQ(lines::relevant_excerpts(lines, "alpha", 6), (std::vector<std::string>{"alpha one two", "b c d"}));
  // A hit at the last line: the line before it, then the last.
  EXPECT_EQ(lines::relevant_excerpts(lines, "omega", 6), (std::vector<std::string>{"h i j", "omega k l"}));
  // A line too long is passed over; a shorter later one is still taken.
  const std::vector<std::string> mixed{"a b c d e", "f", "g h"};
  EXPECT_EQ(lines::relevant_excerpts(mixed, "none", 3), (std::vector<std::string>{"f", "g h"}));
  EXPECT_TRUE(lines::relevant_excerpts({}, "x", 10).empty());
}

// A missing title becomes "Untitled meeting", but a title of blanks is printed as it is. Notes of
// nothing but white space get no heading. The zone is UTC, so the same instant reads 12:00 here
// and not 13:00.
TEST(MeetingContext, BlocksOfOneMeeting) {
  const core::FixedOffsetZone utc(std::chrono::hours(0));
  store::MeetingDetail d;
  d.meeting.id = kA;
  d.meeting.started_at = kNowMs;
  d.meeting.notes = " \n  \n";
  d.todos = {{1, kA, "Send the deck", std::nullopt, false}, {2, kA, "Send the deck", std::string("Ana"), true}};
  EXPECT_EQ(lines::meeting_context(d, "x", 100, utc), std::string("## Untitled meeting\nid: ") + kA +
                                                  "\nstarted: 2025-03-15 12:00\n\n### Action items\n- [ ] Send the deck\n"
                                                  "- [x] Ana: Send the deck\n");
  d.meeting.title = "  ";
  d.todos.clear();
  d.meeting.notes = "one two three";
  d.meeting.summary = "four five";
  store::Segment s;
  s.speaker = "Them";
  s.text = "six seven";
  d.segments = {s};
  EXPECT_EQ(lines::meeting_context(d, "x", 100, utc), std::string("##   \nid: ") + kA +
                                                  "\nstarted: 2025-03-15 12:00\n\n### The user's notes\none two three\n\n"
                                                  "### Summary\nfour five\n\n### Transcript\n[00:00] Them: six seven\n");
  // Notes and summary use the whole budget: no transcript.
  EXPECT_EQ(lines::meeting_context(d, "x", 5, utc).find("### Transcript"), std::string::npos);
}

// A recognised request language comes first: Japanese, although "de" is passed. The single word
// "Budget?" falls back to the passed language, or to the general rule when there is none. The
// system clock and zone make the opening of the text vary, so the checks look at what follows it.
TEST(MeetingContext, TheRequestsLanguageWinsOverTheDictationLanguage) {
  const std::string jp = lines::meetings_section("会議で何を決めましたか", std::string("de"), "B", core::SystemTimeZone{}, core::SystemClock{});
  EXPECT_NE(jp.find("\n\n# Meetings\nB\n\n# Request\n会議で何を決めましたか\n\nWrite the answer in Japanese, the language"),
            std::string::npos);
  EXPECT_TRUE(lines::meetings_section("Budget?", std::nullopt, "B", core::SystemTimeZone{}, core::SystemClock{}).ends_with("Write the answer in the language of the request."));
  EXPECT_TRUE(lines::meetings_section("Budget?", std::string("de"), "B", core::SystemTimeZone{}, core::SystemClock{}).ends_with(
      "Write the answer in German, the language of the request, even where the meetings are in another language."));
}

// Meeting i starts 10 - i days ago, so m9 is the newest. The three Roadmap hits are joined by the
// five newest others, m9 to m5, which makes eight; m4 and m3 stay out. The result is sorted by
// start time, newest first, and not by hits first.
TEST_F(AskMeetings, RelevantMeetingsAreHitsToppedUpWithTheNewest) {
  for (int i = 0; i < 10; ++i)
    add_meeting(fmt::format("0195a1b2-0000-7000-8000-{:012}", 400 + i), i < 3 ? fmt::format("Roadmap {}", i) : fmt::format("m{}", i),
                kNowMs - (10 - i) * kDayMs);
  auto guard = store::db(meetings_.db);
  ASSERT_TRUE(guard);
  std::vector<std::string> titles;
  for (const auto& d : lines::find_relevant_meetings(*guard->get(), "roadmap")) titles.push_back(d.meeting.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"m9", "m8", "m7", "m6", "m5", "Roadmap 2", "Roadmap 1", "Roadmap 0"}));
}

TEST_F(AskMeetings, TheDictationAssistantReadsStoredMeetings) {
  add_meeting(kA, "Budget review", kNowMs);
  add_segment(kA, "Them", "The budget is ten thousand.", 0);
  add_meeting(kB, "Hiring", kNowMs - kDayMs);
  auto prompt = lines::assistant_prompt(meetings_.db, "What was the budget?", std::nullopt, 1, 1300, *meetings_.zone, *clock_);
  // The result has two levels: the outer one holds an error of the call, the inner optional tells
  // whether there is a prompt. Once the meetings are deleted the call still succeeds, but the
  // inner one is empty.
  ASSERT_TRUE(prompt && *prompt);
  EXPECT_EQ(prompt->value().rfind(std::string(kTodayLine) + "\n\n# Meetings\n## Budget review\nid: " + kA +
                                      "\nstarted: 2025-03-15 13:00\n\n### Transcript\n[00:00] Them: The budget is ten thousand.\n\n\n"
                                      "# Request\nWhat was the budget?\n\nWrite the answer in ",
                                  0),
            0u);
  exec("DELETE FROM meetings");
  auto none = lines::assistant_prompt(meetings_.db, "x", std::nullopt, 0, 100, *meetings_.zone, *clock_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace vorbellix::meeting::testing
