#include "llm/keys.hpp"

#include <gtest/gtest.h>

#include "account/profiles.hpp"
#include "account/runtime.hpp"
#include "fakes/temp_home.hpp"
#include "secrets/store.hpp"

namespace vorbellix::llm {
namespace {

using secrets::keychain::KeychainError;
constexpr std::string_view kService = secrets::keychain::kService;

class ProviderKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    launch();
  }
  void TearDown() override {
    account::install_runtime(nullptr);
  }
  // Runs as the profile the files name now, as a launch would.
  void launch() {
    runtime = std::make_shared<account::Runtime>(account::profiles::resolve_running_profile(), store);
    account::install_runtime(runtime);
  }
  void put(const std::string& name, const std::string& value) {
    ASSERT_TRUE(store->write(std::string(kService), name, value));
  }
  bool has(const std::string& name) {
    auto r = store->read(std::string(kService), name);
    return r && r->has_value();
  }
  testing::TempHome home;
  std::shared_ptr<secrets::MemoryStore> store = std::make_shared<secrets::MemoryStore>();
  std::shared_ptr<account::Runtime> runtime;
};

TEST_F(ProviderKeys, KeyProviderIds) {
  struct Row {
    const char* id;
    std::optional<std::string_view> row;
  };
  const std::vector<Row> rows = {
      {"openai", "openai"},           {"cloud.openai", "openai"},        {"cloud.deepgram", "deepgram"},
      {"elevenlabs", "elevenlabs"},   {"cloud.anthropic", std::nullopt}, {"OpenAI", std::nullopt},
      {"cloud.", std::nullopt},       {"mistral", std::nullopt},         {"openai#p1", std::nullopt},
  };
  for (const auto& row : rows) {
    const KeyProvider* p = key_provider(row.id);
    EXPECT_EQ(p ? std::optional(p->id) : std::nullopt, row.row) << row.id;
  }
  std::vector<std::string_view> order;
  for (const auto& p : key_providers()) {
    order.push_back(p.id);
    ASSERT_EQ(p.fields.size(), 1u);
    EXPECT_EQ(p.fields[0].key, "api_key");
    EXPECT_TRUE(p.fields[0].secret && p.fields[0].required);
    EXPECT_EQ(p.fields[0].placeholder.empty(), p.id == "deepgram") << p.id;
  }
  EXPECT_EQ(order, (std::vector<std::string_view>{"openai", "groq", "openrouter", "anthropic", "gemini", "deepgram",
                                                  "elevenlabs"}));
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

TEST_F(ProviderKeys, IdsOutsideTheTableReachNoItem) {
  put("mistral", "m");
  put("cloud.mistral", "m");
  put("sync.master_key", "secret");
  put("openai#other-profile", "theirs");
  const int before = store->calls();
  for (const char* id : {"mistral", "cloud.mistral", "sync.master_key", "openai#other-profile", "../openai"}) {
    auto got = api_key_for(id);
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error().kind, KeychainError::Kind::NotFound) << id;
    EXPECT_EQ(got.error().message().find("theirs"), std::string::npos);
    EXPECT_FALSE(delete_api_key(id)) << id;
  }
  EXPECT_EQ(store->calls(), before) << "nothing outside the table is read or deleted";
  EXPECT_TRUE(has("sync.master_key"));
}

TEST_F(ProviderKeys, ProfileScopedMigration) {
  testing::write_text(home.app_dir() / "profiles.json",
                      R"({"version":1,"active":"p1","profiles":[{"id":"p1","state":"signedIn","addedAt":"2026-01-01T00:00:00Z"}]})");
  launch();
  ASSERT_TRUE(runtime->profile.scoped);
  put("cloud.openai", "sk-old");
  put("groq#p2", "someone else's");
  EXPECT_EQ(api_key_for("openai"), "sk-old");
  EXPECT_TRUE(has("openai#p1"));
  EXPECT_FALSE(has("cloud.openai"));
  EXPECT_EQ(api_key_for("cloud.openai"), "sk-old");
  EXPECT_FALSE(api_key_for("groq")) << "another profile's key is not ours";
  EXPECT_FALSE(keys_configured("groq"));
  EXPECT_TRUE(keys_configured("openai"));

  put("groq", "plain");
  ASSERT_TRUE(delete_api_key("cloud.groq"));
  EXPECT_FALSE(has("groq"));
  EXPECT_TRUE(has("groq#p2"));
}

TEST_F(ProviderKeys, ConfiguredAndLanguageModelIds) {
  put("deepgram", "");
  EXPECT_FALSE(keys_configured("deepgram"));
  EXPECT_TRUE(keys_configured("ollama")) << "an id without a row needs nothing";
  store->fail_next(secrets::MemoryStore::Op::Read, 3, "locked");
  put("openai", "sk");
  EXPECT_FALSE(keys_configured("openai")) << "a refused read counts as missing";
  for (const char* id : {"openai", "groq", "openrouter", "anthropic", "gemini"}) EXPECT_TRUE(is_key_llm_provider(id));
  for (const char* id : {"deepgram", "elevenlabs", "ollama", "cloud.openai", "local.llama"}) EXPECT_FALSE(is_key_llm_provider(id));
}

TEST(MaskSecret, ByCharacters) {
  struct Row {
    std::string value;
    std::string masked;
  };
  const std::vector<Row> rows = {
      {"", "••••"},
      {std::string(15, 'k'), "••••"},
      {std::string(12, 'k') + "WXYZ", "•••• WXYZ"},
      {std::string(12, 'k') + "éüöä", "•••• éüöä"},
      {std::string(11, 'k') + "éüöä", "••••"},
  };
  for (const auto& row : rows) EXPECT_EQ(mask_secret(row.value), row.masked) << row.value;
}

}  // namespace
}  // namespace vorbellix::llm
