#include "llm/keys.hpp"

#include <gtest/gtest.h>

#include "fakes/temp_home.hpp"
#include "secrets/store.hpp"

namespace vorbellix::llm {
namespace {

using secrets::keychain::KeychainError;
constexpr std::string_view kService = secrets::keychain::kService;

class ProviderKeys : public ::testing::Test {
 protected:
  void SetUp() override { secrets::set_store(store); }
  void TearDown() override { secrets::set_store(nullptr); }
  void put(const std::string& name, const std::string& value) {
    ASSERT_TRUE(store->write(std::string(kService), name, value));
  }
  bool has(const std::string& name) {
    auto r = store->read(std::string(kService), name);
    return r && r->has_value();
  }
  testing::TempHome home;
  std::shared_ptr<secrets::MemoryStore> store = std::make_shared<secrets::MemoryStore>();
};

TEST_F(ProviderKeys, KeyProviderIds) {
  struct Row {
    const char* id;
    std::optional<std::string_view> bare;
  };
  const std::vector<Row> rows = {
      {"openai", "openai"},           {"cloud.openai", "openai"},     {"cloud.deepgram", "deepgram"},
      {"elevenlabs", "elevenlabs"},   {"cloud.anthropic", std::nullopt}, {"OpenAI", std::nullopt},
      {"cloud.", std::nullopt},       {"mistral", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(key_provider(row.id), row.bare) << row.id;
}

TEST_F(ProviderKeys, SpeechAndLanguageIdsReadOneItem) {
  put("openai", "sk-1");
  EXPECT_EQ(api_key_for("cloud.openai"), "sk-1");
  EXPECT_EQ(api_key_for("openai"), "sk-1");
}

TEST_F(ProviderKeys, OldSpeechItemMovesToTheBareName) {
  put("cloud.deepgram", "dg");
  EXPECT_EQ(api_key_for("cloud.deepgram"), "dg");
  EXPECT_TRUE(has("deepgram"));
  EXPECT_FALSE(has("cloud.deepgram"));
  EXPECT_EQ(api_key_for("deepgram"), "dg");
}

TEST_F(ProviderKeys, MissingAndRefused) {
  auto none = api_key_for("cloud.groq");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, KeychainError::Kind::NotFound);
  store->fail_next(secrets::MemoryStore::Op::Read, 1, "locked");
  auto refused = api_key_for("groq");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, KeychainError::Kind::Access);
}

TEST_F(ProviderKeys, IdOutsideTheTable) {
  put("cloud.mistral", "m");
  EXPECT_EQ(api_key_for("mistral"), "m");
  put("custom", "c");
  EXPECT_EQ(api_key_for("custom"), "c");
  put("cloud.other", "o");
  EXPECT_EQ(api_key_for("cloud.other"), "o");
}

}  // namespace
}  // namespace vorbellix::llm
