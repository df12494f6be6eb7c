/*
 * Sends one question through the ask command and the real provider code to a local fake HTTP
 * server, then checks the joined answer, the request, the deltas and the stored reply. SetUp must
 * store the key, choose the provider and install the services before the question is asked; the
 * test registers the streamed reply itself. The installed callbacks reach settings_, server_ and
 * runtime_ through the fixture, so these have to outlive the command.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "account/profiles.hpp"
#include "account/runtime.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/meeting_services.hpp"
#include "llm/providers.hpp"
#include "meeting/ask/ask.hpp"
#include "meeting/session/stages.hpp"
#include "meeting_ask/ask_fixture.hpp"
#include "secrets/keychain.hpp"
#include "secrets/store.hpp"

namespace vorbellix::meeting::testing {
namespace {

namespace ma = meeting::ask;
using core::json::Json;
using vorbellix::testing::FakeReply;
using vorbellix::testing::FakeServer;

// One server-sent event, ended by the blank line. dump() escapes a line feed in the content, so
// the data stays on a single line.
std::string sse_piece(const std::string& content) {
  return "data: " + Json{{"choices", Json::array({Json{{"delta", Json{{"content", content}}}}})}}.dump() + "\n\n";
}

class StreamedAnswer : public AskFixture {
 protected:
  void SetUp() override {
    AskFixture::SetUp();
    ASSERT_TRUE(keys_->write(std::string(secrets::keychain::kService), "openai", "key-openai"));
    settings_.polish.provider = "openai";
    settings_.polish.model = "gpt-test";
    ::vorbellix::testing::FakeMeetingServices fake;
    session::MeetingServices& services = fake.services;
    // Reads settings_ when called, so it sees the provider and model chosen above.
    fake.effects->on_settings = [this] { return settings_; };
    // The provider reads its key through the runtime handed in, as the application's reads its state's.
    services.models.provider_for_id = [this](std::string_view id) {
      // Only the OpenAI address is redirected, to the fake server, so the request stays on this
      // machine.
      llm::Endpoints e;
      e.openai = server_.url("/v1");
      return llm::provider_for_id([rt = runtime_] { return rt; }, id, e);
    };
    session::install_services(meetings_, std::make_shared<const session::MeetingServices>(services));
  }
  void TearDown() override {
    server_.stop();
    AskFixture::TearDown();
  }

  FakeServer server_;
  std::shared_ptr<secrets::MemoryStore> keys_ = std::make_shared<secrets::MemoryStore>();
  std::shared_ptr<account::Runtime> runtime_ =
      std::make_shared<account::Runtime>(account::profiles::resolve_running_profile(), keys_);
  settings::Settings settings_ = settings::default_settings();
};

TEST_F(StreamedAnswer, ThroughTheRealProviderFromAFakeEventStream) {
  add_meeting(kA, "Budget review", kNowMs);
  add_segment(kA, "Them", "The budget is ten thousand.", 0);
  server_.on("POST", "/v1/chat/completions",
             FakeReply::stream({sse_piece("It is"), sse_piece(" ten\n"), sse_piece(" thousand."), "data: [DONE]\n\n"},
                               std::chrono::milliseconds(0)));
  const auto answer = ma::ask_meetings_command(*shell_, meetings_, Json{{"question", "What is the budget?"}, {"meetingId", kA}});
  ASSERT_TRUE(answer) << answer.error();
  // The pieces are joined unchanged, line feed included: "It is", " ten\n" and " thousand.".
  EXPECT_EQ(Json::parse(answer->text).at("content"), "It is ten\n thousand.");

  const auto sent = server_.requests("POST", "/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  const auto body = sent[0].json();
  EXPECT_EQ(body.at("model"), "gpt-test");
  EXPECT_EQ(body.at("stream"), true);
  EXPECT_NE(body.dump().find("The budget is ten thousand."), std::string::npos);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer key-openai");

  // The first piece at once; the one holding a line feed at once too.
  std::vector<std::string> deltas;
  for (const auto& e : shell_->events())
    if (e.event == "meeting://chat-delta") deltas.push_back(e.payload.at("text").get<std::string>());
  // A delta carries the text so far and not just the new piece. The second lacks the trailing line
  // feed, and the number beyond two is left open.
  ASSERT_GE(deltas.size(), 2u);
  EXPECT_EQ(deltas[0], "It is");
  EXPECT_EQ(deltas[1], "It is ten");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM chat WHERE meeting_id = ?1 AND role = 'assistant'", {kA}), 1);
}

}  // namespace
}  // namespace vorbellix::meeting::testing
