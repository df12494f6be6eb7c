/*
 * Checks how the pieces of a streamed answer are gathered and passed to the view, and how chat
 * rows are kept and listed by thread. The first three tests drive StreamState with a time point
 * moved by hand; the fixture tests use the database and the command bodies, with the manual clock
 * giving the rows their times. The last test runs the streaming path as a whole: a scripted
 * provider feeds ask_model, which sends the events and writes one log line per call.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "meeting/ask/chat.hpp"
#include "meeting_ask/ask_fakes.hpp"
#include "meeting_ask/ask_fixture.hpp"

namespace vorbellix::meeting::testing {
namespace {

namespace ma = meeting::ask;
using core::json::Json;
using std::chrono::milliseconds;

// Hand-ons happen at 800 ms (the first text), 809 ms (a line end) and 859 ms, which is 50 ms after
// the one before; at 858 ms the text is still held back. What is handed on is the whole text so
// far with outer white space cut, while text() keeps the pieces as they came.
TEST(ChatStream, FirstPieceAtOnceThenEveryFiftyMillisecondsOrAtALineEnd) {
  auto now = std::chrono::steady_clock::time_point{};
  std::vector<std::string> handed;
  ma::StreamState state([&] { return now; }, [&](const std::string& t) { handed.push_back(t); });
  state.throttle_delta("  ");  // blank: no first-piece time, nothing handed on
  EXPECT_FALSE(state.first_piece());
  now += milliseconds(800);
  state.throttle_delta("One");
  now += milliseconds(3);
  state.throttle_delta(" two");
  now += milliseconds(3);
  state.throttle_delta(" three");
  now += milliseconds(3);
  state.throttle_delta(" line\n");  // a line feed goes at once
  now += milliseconds(10);
  state.throttle_delta(" four");
  now += milliseconds(39);
  state.throttle_delta(" five");  // 49 ms after the last hand-on
  now += milliseconds(1);
  state.throttle_delta(" six");
  now -= milliseconds(500);  // a clock that went back waits for the next line end
  state.throttle_delta(" seven");
  EXPECT_EQ(handed, (std::vector<std::string>{"One", "One two three line", "One two three line\n four five six"}));
  EXPECT_EQ(state.first_piece(), std::chrono::nanoseconds(milliseconds(800)));
  EXPECT_EQ(state.text(), "  One two three line\n four five six seven");
}

TEST(ChatStream, TheEndOfTheAnswerHandsOnWhatTheThrottleHeldBack) {
  struct Row {
    const char* name;
    std::vector<std::string> pieces;  // 1 ms apart
    std::vector<std::string> handed;  // after the flush
  };
  // At 1 ms apart the pieces are too close for the 50 ms rule, so just a first text or a line end
  // goes out before the flush. In the third row the line end sends "One" a second time, as the
  // trimmed text is unchanged; the flush then adds no third.
  const Row rows[] = {
      {"the held-back tail goes on", {"One", " two", " three"}, {"One", "One two three"}},
      {"a tail already handed on is not sent twice", {"One", " two\n"}, {"One", "One two"}},
      {"white space after the last hand-on adds nothing", {"One", "  \n"}, {"One", "One"}},
      {"nothing but white space hands nothing", {"  "}, {}},
  };
  for (const auto& row : rows) {
    auto now = std::chrono::steady_clock::time_point{};
    std::vector<std::string> handed;
    ma::StreamState state([&] { return now; }, [&](const std::string& t) { handed.push_back(t); });
    for (const auto& piece : row.pieces) {
      state.throttle_delta(piece);
      now += milliseconds(1);
    }
    // Flushing twice shows that a second call has nothing left to send.
    state.flush();
    state.flush();
    EXPECT_EQ(handed, row.handed) << row.name;
  }
}

// The exception stays inside throttle_delta, or the test would end at the first piece. "b\n" ends
// a line and would otherwise go out at once, so a count of one shows that the callback is no
// longer used.
TEST(ChatStream, AFailedHandOnIgnoresTheRestOfTheAnswer) {
  auto now = std::chrono::steady_clock::time_point{};
  int calls = 0;
  ma::StreamState state([&] { return now; }, [&](const std::string&) {
    ++calls;
    throw std::runtime_error("view gone");
  });
  state.throttle_delta("a\n");
  state.throttle_delta("b\n");
  EXPECT_EQ(calls, 1);
}

class ChatThreads : public AskFixture {
 protected:
  // Calls insert_chat_row without a command around it and gives the stored row as JSON, or the
  // refusal as text.
  std::string add_row(const ma::ChatThread& thread, const std::string& role, const std::string& content) {
    auto guard = store::db(meetings_.db);
    EXPECT_TRUE(guard);
    auto row = ma::insert_chat_row(*guard->get(), thread, role, content, *clock_);
    return row ? core::json::compact(ma::chat_message_json(*row)) : "refused: " + row.error().message();
  }
  std::string chat(const std::string& json) { return answer_of(ma::meeting_chat_command(meetings_, Json::parse(json))); }
};

// When both ids are given, the meeting's thread is the one read. A row for a meeting or project
// that does not exist is refused, so three rows remain to be counted.
TEST_F(ChatThreads, RowsBelongToExactlyOneThread) {
  add_meeting(kA, "Planning", kNowMs);
  add_project(kP1, "Launch", 1);
  EXPECT_EQ(add_row(ma::MeetingThread{kA}, "user", "about a"),
            fmt::format(R"({{"id":1,"meeting_id":"{}","project_id":null,"role":"user","content":"about a","created_at":{}}})",
                        kA, kNowMs));
  add_row(ma::ProjectThread{kP1}, "user", "about p");
  add_row(ma::GeneralThread{}, "user", "about all");
  EXPECT_EQ(add_row(ma::MeetingThread{kB}, "user", "x"), fmt::format("refused: meeting {} does not exist", kB));
  EXPECT_EQ(add_row(ma::ProjectThread{kP2}, "user", "x"), fmt::format("refused: project {} does not exist", kP2));
  auto contents = [&](const std::string& json) {
    std::vector<std::string> out;
    for (const Json& m : Json::parse(chat(json))) out.push_back(m.at("content").get<std::string>());
    return out;
  };
  EXPECT_EQ(contents(fmt::format(R"({{"meetingId":"{}","projectId":"{}"}})", kA, kP1)), std::vector<std::string>{"about a"});
  EXPECT_EQ(contents(fmt::format(R"({{"projectId":"{}"}})", kP1)), std::vector<std::string>{"about p"});
  EXPECT_EQ(contents("{}"), std::vector<std::string>{"about all"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM chat WHERE sync_id IS NOT NULL"), 3);

  // Clearing the project's thread leaves the meeting's thread alone, even for a meeting of the project.
  exec("UPDATE meetings SET project_id = ?1", {kP1});
  // Three rows less the project's one leave two. Clearing the thread again, now that it is empty,
  // succeeds as well.
  EXPECT_EQ(answer_of(ma::clear_meeting_chat_command(meetings_, Json::parse(fmt::format(R"({{"projectId":"{}"}})", kP1)))),
            "null");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM chat"), 2);
  EXPECT_EQ(answer_of(ma::clear_meeting_chat_command(meetings_, Json::parse(fmt::format(R"({{"projectId":"{}"}})", kP1)))),
            "null");
}

// The title is the first user message even when an assistant's row stands before it; a thread
// without a question takes the assistant's text. The rows are written at 0, 10, 20 and 30 ms, so
// the meeting and project threads tie at 20 ms.
TEST_F(ChatThreads, ThreadListTakesTheFirstQuestionTheSubjectAndTheLatestTime) {
  add_meeting(kA, "Planning", kNowMs);
  add_project(kP1, "Launch", 1);
  add_row(ma::MeetingThread{kA}, "assistant", "welcome");
  clock_->advance(milliseconds(10));
  add_row(ma::MeetingThread{kA}, "user", "first question");
  clock_->advance(milliseconds(10));
  add_row(ma::MeetingThread{kA}, "assistant", "answer");
  add_row(ma::ProjectThread{kP1}, "assistant", "only an answer");
  clock_->advance(milliseconds(10));
  add_row(ma::GeneralThread{}, "user", "general");
  const std::string list = answer_of(ma::chat_threads_command(meetings_, Json::object()));
  // Threads updated at the same time: the one written last first.
  EXPECT_EQ(list, fmt::format(R"([{{"meeting_id":null,"project_id":null,"title":"general","about":null,"updated_at":{}}},)"
                              R"({{"meeting_id":null,"project_id":"{}","title":"only an answer","about":"Launch","updated_at":{}}},)"
                              R"({{"meeting_id":"{}","project_id":null,"title":"first question","about":"Planning","updated_at":{}}}])",
                              kNowMs + 30, kP1, kNowMs + 20, kA, kNowMs + 20));
}

// The meetings start at the same time, so the order comes from the chat rows, written 1 ms apart.
// Of the 51 threads, q50 down to q1 are listed and q0, the oldest, falls out.
TEST_F(ChatThreads, FiftyMostRecentlyUpdatedThreadsAreListed) {
  for (int i = 0; i < 51; ++i) {
    const std::string id = fmt::format("0195a1b2-0000-7000-8000-{:012}", 200 + i);
    add_meeting(id, fmt::format("m{}", i), kNowMs);
    clock_->advance(milliseconds(1));
    add_row(ma::MeetingThread{id}, "user", fmt::format("q{}", i));
  }
  const Json list = Json::parse(answer_of(ma::chat_threads_command(meetings_, Json::object())));
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front().at("title"), "q50");
  EXPECT_EQ(list.back().at("title"), "q1");
}

// The pieces arrive at 800, 805 and 865 ms. The second comes 5 ms after a hand-on and is held
// back; the third, 65 ms after it, sends the whole text. The closing blank is cut, so the logged
// length is 5 + 6 + 7 = 18.
TEST_F(ChatThreads, StreamedAnswerSendsDeltasOfTheWholeTextAndLogsTheCall) {
  auto script = std::make_shared<StreamScript>();
  script->clock = clock_;
  script->answers.push_back({{milliseconds(800), "Hello"}, {milliseconds(5), " there"}, {milliseconds(60), " friend "}});
  ScriptedStreamProvider provider(script, "openai");
  core::log::set_level(core::log::Level::Info);
  core::log::Capture logged;
  llm::CompletionRequest request;
  request.model = "gpt-test";
  auto answer = ma::ask_model(provider, request, *shell_, ma::ProjectThread{kP1}, *clock_);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "Hello there friend");
  EXPECT_EQ(events(), (std::vector<std::string>{
                          fmt::format(R"(meeting://chat-delta {{"meeting_id":null,"project_id":"{}","text":"Hello"}})", kP1),
                          fmt::format(R"(meeting://chat-delta {{"meeting_id":null,"project_id":"{}","text":"Hello there friend"}})",
                                      kP1)}));
  // The provider now fails before it plays a piece, so the clock does not move: the log line shows
  // 0 ms, no first text, and "fail" in place of the length.
  script->failure = llm::LlmError::message_of("the service is down");
  EXPECT_EQ(ma::ask_model(provider, request, *shell_, ma::GeneralThread{}, *clock_), std::unexpected(std::string("the service is down")));
  std::vector<std::string> lines;
  for (const auto& r : logged.of("vorbellix_lib::meeting::ask")) lines.push_back(r.message);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "chat answer via openai (gpt-test): first text after 800 ms, done after 865 ms, 18 chars",
                       "chat answer via openai (gpt-test): first text after none, done after 0 ms, fail"}));
}

}  // namespace
}  // namespace vorbellix::meeting::testing
