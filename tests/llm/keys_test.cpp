/*
 * Checks how a provider id becomes a stored key. An id is first matched against a fixed table, so
 * that "cloud.openai" and "openai" reach one row; the row's name, with a profile suffix when the
 * profile is scoped, then selects the item, and a key found under an older name is moved. The
 * fixture keeps one in-memory store and rebuilds the runtime over it, so a test can change the
 * profile files and see the same items through another profile.
 */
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
  // Runs as the profile the files name now, as a launch would.
  void launch() {
    runtime = std::make_shared<account::Runtime>(account::profiles::resolve_running_profile(), store);
  }
  void put(const std::string& name, const std::string& value) {
    ASSERT_TRUE(store->write(std::string(kService), name, value));
  }
  // Reads the store directly, so looking does not itself move an old item; a refused read counts
  // as absent.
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
  // The match is case-sensitive, and the prefix is accepted only for some rows: "cloud.openai"
  // reaches its row while "cloud.anthropic" reaches none. An id that already carries a profile
  // suffix is refused.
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
  EXPECT_EQ(api_key_for(*runtime, "cloud.openai"), "sk-1");
  EXPECT_EQ(api_key_for(*runtime, "openai"), "sk-1");
}

TEST_F(ProviderKeys, OldSpeechItemMovesToTheBareName) {
  put("cloud.deepgram", "dg");
  EXPECT_EQ(api_key_for(*runtime, "cloud.deepgram"), "dg");
  EXPECT_TRUE(has("deepgram"));
  EXPECT_FALSE(has("cloud.deepgram"));
  EXPECT_EQ(api_key_for(*runtime, "deepgram"), "dg");
}

TEST_F(ProviderKeys, MissingAndRefused) {
  auto none = api_key_for(*runtime, "cloud.groq");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, KeychainError::Kind::NotFound);
  // The refusal is armed for one read. It must surface as Access and not NotFound, or a locked
  // store would look like a key never entered.
  store->fail_next(secrets::MemoryStore::Op::Read, 1, "locked");
  auto refused = api_key_for(*runtime, "groq");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, KeychainError::Kind::Access);
}

TEST_F(ProviderKeys, IdsOutsideTheTableReachNoItem) {
  put("mistral", "m");
  put("cloud.mistral", "m");
  put("sync.master_key", "secret");
  put("openai#other-profile", "theirs");
  // The count is taken after the puts and compared before has() below, which reads the store
  // itself.
  const int before = store->calls();
  for (const char* id : {"mistral", "cloud.mistral", "sync.master_key", "openai#other-profile", "../openai"}) {
    auto got = api_key_for(*runtime, id);
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error().kind, KeychainError::Kind::NotFound) << id;
    EXPECT_EQ(got.error().message().find("theirs"), std::string::npos);
    EXPECT_FALSE(delete_api_key(*runtime, id)) << id;
  }
  EXPECT_EQ(store->calls(), before) << "nothing outside the table is read or deleted";
  EXPECT_TRUE(has("sync.master_key"));
}

TEST_F(ProviderKeys, ProfileScopedMigration) {
  testing::write_text(home.app_dir() / "profiles.json",
                      R"({"version":1,"active":"p1","profiles":[{"id":"p1","state":"signedIn","addedAt":"2026-01-01T00:00:00Z"}]})");
  // SetUp already launched without this file, so the runtime has to be rebuilt for p1 to take
  // effect.
  launch();
  ASSERT_TRUE(runtime->profile.scoped);
  // Reading "openai" as p1 finds this old item and moves it to "openai#p1"; the later read by
  // "cloud.openai" comes from there.
  put("cloud.openai", "sk-old");
  put("groq#p2", "someone else's");
  EXPECT_EQ(api_key_for(*runtime, "openai"), "sk-old");
  EXPECT_TRUE(has("openai#p1"));
  EXPECT_FALSE(has("cloud.openai"));
  EXPECT_EQ(api_key_for(*runtime, "cloud.openai"), "sk-old");
  EXPECT_FALSE(api_key_for(*runtime, "groq")) << "another profile's key is not ours";
  EXPECT_FALSE(keys_configured(*runtime, "groq"));
  EXPECT_TRUE(keys_configured(*runtime, "openai"));

  put("groq", "plain");
  // Deleting as p1 also takes the plain "groq" item but must leave the one suffixed for p2.
  ASSERT_TRUE(delete_api_key(*runtime, "cloud.groq"));
  EXPECT_FALSE(has("groq"));
  EXPECT_TRUE(has("groq#p2"));
}

TEST_F(ProviderKeys, ConfiguredAndLanguageModelIds) {
  // An empty value is stored but does not count as a key.
  put("deepgram", "");
  EXPECT_FALSE(keys_configured(*runtime, "deepgram"));
  EXPECT_TRUE(keys_configured(*runtime, "ollama")) << "an id without a row needs nothing";
  // The refusals are armed for reads, so the put that follows still writes, and the answer is
  // false with a key in place.
  store->fail_next(secrets::MemoryStore::Op::Read, 3, "locked");
  put("openai", "sk");
  EXPECT_FALSE(keys_configured(*runtime, "openai")) << "a refused read counts as missing";
  for (const char* id : {"openai", "groq", "openrouter", "anthropic", "gemini"}) EXPECT_TRUE(is_key_llm_provider(id));
  for (const char* id : {"deepgram", "elevenlabs", "ollama", "cloud.openai", "local.llama"}) EXPECT_FALSE(is_key_llm_provider(id));
}

// A source is asked at each read: a key read after the runtime was replaced comes from the new
// runtime's store, and a source with no runtime (or no source at all) fails as a closed store.
TEST_F(ProviderKeys, ASourceIsReadAtEachCall) {
  put("openai", "sk-first");
  auto other = std::make_shared<secrets::MemoryStore>();
  ASSERT_TRUE(other->write(std::string(kService), "openai", "sk-second"));
  std::shared_ptr<account::Runtime> now = runtime;
  // Captures by reference, so assigning to now below changes what this same source hands out; a
  // capture by value would keep giving the first runtime.
  const account::RuntimeSource source = [&now] { return now; };
  EXPECT_EQ(api_key_for(source, "cloud.openai"), "sk-first");
  EXPECT_TRUE(keys_configured(source, "openai"));
  now = std::make_shared<account::Runtime>(account::profiles::resolve_running_profile(), other);
  EXPECT_EQ(api_key_for(source, "openai"), "sk-second");
  now = nullptr;
  // The copy of source in this list still refers to now, which is null by this point.
  for (const account::RuntimeSource& none : {source, account::RuntimeSource()}) {
    auto got = api_key_for(none, "openai");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), store_closed());
    EXPECT_EQ(got.error().kind, KeychainError::Kind::Access);
    EXPECT_FALSE(keys_configured(none, "openai")) << "no runtime: no key is there";
    EXPECT_TRUE(keys_configured(none, "ollama")) << "an id without a row needs nothing";
  }
}

TEST(MaskSecret, ByCharacters) {
  struct Row {
    std::string value;
    std::string masked;
  };
  // Sixteen characters is the least that shows a tail: 12 + 4 shows the last four, 15 shows
  // nothing. Characters count, not bytes: 11 letters plus four two-byte ones are 19 bytes but 15
  // characters, so they stay hidden.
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
