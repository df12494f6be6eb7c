/*
 * Checks two links between the app and the account code: the translation of account errors into
 * the token errors of the llm code, and the hook that lists the items holding provider keys.
 */
#include "app/internal/account_hooks.hpp"

#include <gtest/gtest.h>

#include "app/shell_fixture.hpp"

#include <string>
#include <vector>

namespace vorbellix::app {
namespace {

using account::api::ApiError;
using llm::TokenError;

TEST(AccountTokenSource, AccountErrorsBecomeTokenErrors) {
  struct Case {
    const char* name;
    ApiError in;
    TokenError::Kind kind;
    int status;
    std::string code;
    std::optional<std::uint64_t> retry_after_s;
    std::string text;
  };
  // Filled in by hand so that status, code and wait are all set and each can be followed through
  // the translation.
  ApiError limited;
  limited.kind = ApiError::Kind::Status;
  limited.status = 429;
  limited.code = "rate_limited";
  limited.retry_after = 7;
  // Each kind carries over just what belongs to it: the numbers and the code for a refusal, the
  // text for unreachable and unexpected, and nothing beyond the kind for signed out and keychain.
  const std::vector<Case> cases = {
      {"signed out", ApiError::signed_out(), TokenError::Kind::SignedOut, 0, "", std::nullopt, ""},
      {"keychain", ApiError::keychain(), TokenError::Kind::Keychain, 0, "", std::nullopt, ""},
      {"a refusal keeps its status, code and wait", limited, TokenError::Kind::Status, 429, "rate_limited", 7, ""},
      {"unreachable keeps the client's text", ApiError::unreachable("connection refused"), TokenError::Kind::Unreachable,
       0, "", std::nullopt, "connection refused"},
      {"unexpected keeps what was wrong", ApiError::unexpected("no token in the answer"), TokenError::Kind::Unexpected, 0,
       "", std::nullopt, "no token in the answer"},
  };
  for (const Case& c : cases) {
    const TokenError e = token_error_of(c.in);
    EXPECT_EQ(e.kind, c.kind) << c.name;
    EXPECT_EQ(e.status, c.status) << c.name;
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_EQ(e.retry_after_s, c.retry_after_s) << c.name;
    EXPECT_EQ(e.text, c.text) << c.name;
  }
}

TEST(AccountHooksForProfiles, ProviderKeyItemsFollowTheProviderTable) {
  const auto shell = testing::headless_shell();
  const account::Hooks hooks = account_hooks(*shell);
  // The hook must be set before the next line calls it. That comparison covers the order of the
  // names as well as their presence.
  ASSERT_TRUE(hooks.provider_key_items);
  EXPECT_EQ(hooks.provider_key_items(),
            (std::vector<std::string>{"openai", "groq", "openrouter", "anthropic", "gemini", "deepgram", "elevenlabs"}));
}

}  // namespace
}  // namespace vorbellix::app
