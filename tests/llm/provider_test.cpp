/*
 * Checks the text form of each kind of `LlmError` and the `stream` that a provider inherits when
 * it does not write its own. `Scripted` returns a fixed answer from `complete`, so whatever
 * reaches the callback comes from the base class.
 */
#include "llm/provider.hpp"

#include <gtest/gtest.h>

namespace vorbellix::llm {
namespace {

// The name given to an error is put into the sentence as it is, and waits are shown in
// milliseconds. `message_of` is the exception without a prefix: its text is shown to the user
// unchanged.
TEST(LlmErrorText, DisplayForms) {
  struct Row {
    const char* name;
    LlmError error;
    const char* text;
  };
  const std::vector<Row> rows = {
      {"missing key", LlmError::missing_key("OpenAI"), "no API key configured for OpenAI"},
      {"unauthorized", LlmError::unauthorized("Groq"), "authentication rejected by Groq"},
      {"rate limited names then waits", LlmError::rate_limited("Groq", 7000), "rate limited by Groq, retry after 7000ms"},
      {"timeout without a space", LlmError::timeout(30000), "polish timed out after 30000ms"},
      {"network", LlmError::network("could not connect: refused"), "network error: could not connect: refused"},
      {"provider", LlmError::provider("OpenAI returned HTTP 502"), "provider error: OpenAI returned HTTP 502"},
      {"message alone", LlmError::message_of("Sign in to use Vorbellix LLM"), "Sign in to use Vorbellix LLM"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.message(), row.text) << row.name;
}

// Leaves `stream` out on purpose of the test below: overriding it here would hide the inherited
// one. The request is ignored.
class Scripted final : public LlmProvider {
 public:
  explicit Scripted(LlmResult<std::string> answer) : answer_(std::move(answer)) {}
  std::string_view id() const override { return "scripted"; }
  std::string display_name() const override { return "Scripted"; }
  bool requires_api_key() const override { return false; }
  LlmResult<std::vector<ModelInfo>> list_models() const override { return std::vector<ModelInfo>{}; }
  LlmResult<std::string> complete(const CompletionRequest&) const override { return answer_; }

 private:
  LlmResult<std::string> answer_;
};

TEST(DefaultStream, HandsTheWholeAnswerOnceOrNothing) {
  struct Row {
    const char* name;
    LlmResult<std::string> answer;
    std::vector<std::string> deltas;
  };
  const std::vector<Row> rows = {
      {"success: one delta with the whole text", std::string("Hello there."), {"Hello there."}},
      {"failure: no delta", std::unexpected(LlmError::provider("boom")), {}},
  };
  // The inherited `stream` returns the same result as `complete`. On success the callback gets the
  // full text in one call; on failure it is not called, so a caller must look at the result to
  // learn of the error.
  for (const auto& row : rows) {
    Scripted provider(row.answer);
    std::vector<std::string> seen;
    const auto got = provider.stream(CompletionRequest{}, [&](std::string_view d) { seen.emplace_back(d); });
    EXPECT_EQ(got, row.answer) << row.name;
    EXPECT_EQ(seen, row.deltas) << row.name;
  }
}

}  // namespace
}  // namespace vorbellix::llm
