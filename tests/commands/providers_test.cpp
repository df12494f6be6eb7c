#include "commands/providers.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "account/profile_keychain.hpp"
#include "fakes/fake_local_engine.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/wait.hpp"
#include "llm/cli/agent.hpp"
#include "llm/cli/fake_agent.hpp"
#include "llm/key_store.hpp"
#include "llm/keys.hpp"
#include "settings/running.hpp"

namespace vorbellix::commands::providers {
namespace {

using core::json::Json;
using testing::FakeReply;
using testing::FakeServer;
using namespace std::chrono_literals;

// A tool host that finds no tool: the agents count as not installed without any program run.
class NoTools final : public llm::cli::ToolHost {
 public:
  std::optional<std::filesystem::path> find_tool(std::string_view) const override { return std::nullopt; }
  std::optional<llm::cli::Outcome> run_bounded(const std::filesystem::path&, const std::vector<std::string>&,
                                               std::chrono::seconds) const override {
    return std::nullopt;
  }
};

// The address of a port nothing listens on.
std::string closed_base() {
  FakeServer gone;
  const std::string base = gone.url("/api");
  gone.stop();
  return base;
}

class ProviderCommands : public ::testing::Test {
 protected:
  ProviderCommands() {
    svc.publish = [this] { ++publishes; };
    svc.signed_in = [this] { return signed_in; };
    svc.warm_cleanup = [this](const settings::Settings& s) {
      if (s.polish.enabled && s.polish.provider == "ollama") warmed.push_back(s.polish.model);
    };
    svc.release_local_engines = [this] { ++local_releases; };
    svc.emit_progress = [this](const core::json::OrderedJson& p) { events.push_back(p.dump()); };
    svc.ollama_base = closed_base();
    svc.keys = keys.source();
  }

  // The answer as JSON, or the message as a JSON string prefixed with "error: ".
  Json call(Body body, Json args = Json::object()) {
    auto answer = body(svc, args);
    if (!answer) return Json("error: " + answer.error());
    return Json::parse(answer->text);
  }
  std::string text(Body body, Json args = Json::object()) {
    auto answer = body(svc, args);
    return answer ? answer->text : "error: " + answer.error();
  }
  settings::Settings held() { return settings::settings_snapshot(tree); }
  std::optional<std::string> item(const std::string& name) {
    auto r = keys.store->read(std::string(secrets::keychain::kService), name);
    return r && *r ? std::optional<std::string>(**r) : std::nullopt;
  }

  llm::test::KeyStore keys;
  core::Guarded<settings::Settings> tree{"settings", settings::default_settings()};
  core::Guarded<std::optional<stt::local::SpeechEngineSlot>> engine{"engine"};
  llm::cli::auth::Auth tools{std::make_shared<llm::cli::StatusCache>(), std::make_shared<NoTools>()};
  llm::catalog::server::Fetcher fetcher;
  Services svc{.settings = tree, .engine = engine, .tools = tools, .catalog = fetcher};
  int publishes = 0;
  int local_releases = 0;
  bool signed_in = false;
  std::vector<std::string> warmed;
  std::vector<std::string> events;
};

// ---- set_polish ---------------------------------------------------------------------------------

TEST_F(ProviderCommands, SetPolishChoosesModelsAndKeepsRecentPairs) {
  struct Step {
    const char* name;
    Json args;
    std::string provider;
    std::string model;
    std::vector<std::string> recent;
  };
  {
    auto g = tree.lock();
    (*g)->polish.provider = "openai";
    (*g)->polish.model = "gpt-4o-mini";
    (*g)->polish.recent_models = {};
  }
  const std::vector<Step> steps = {
      {"a new provider without a model takes its default", {{"provider", "groq"}}, "groq", "llama-3.3-70b-versatile",
       {"groq/llama-3.3-70b-versatile"}},
      {"the same provider keeps the model", {{"provider", "groq"}}, "groq", "llama-3.3-70b-versatile",
       {"groq/llama-3.3-70b-versatile"}},
      {"a given model wins over the default", {{"provider", "openai"}, {"model", "m1"}}, "openai", "m1",
       {"openai/m1", "groq/llama-3.3-70b-versatile"}},
      {"null arguments change nothing", {{"provider", nullptr}, {"model", "m2"}}, "openai", "m2",
       {"openai/m2", "openai/m1", "groq/llama-3.3-70b-versatile"}},
      {"more pairs", {{"model", "m3"}}, "openai", "m3", {"openai/m3", "openai/m2", "openai/m1", "groq/llama-3.3-70b-versatile"}},
      {"five at most", {{"model", "m4"}}, "openai", "m4",
       {"openai/m4", "openai/m3", "openai/m2", "openai/m1", "groq/llama-3.3-70b-versatile"}},
      {"a sixth pushes the oldest out", {{"model", "m5"}}, "openai", "m5",
       {"openai/m5", "openai/m4", "openai/m3", "openai/m2", "openai/m1"}},
      {"re-choosing an older pair moves it to the front", {{"model", "m2"}}, "openai", "m2",
       {"openai/m2", "openai/m5", "openai/m4", "openai/m3", "openai/m1"}},
      {"only enabled still moves the pair first", {{"enabled", false}}, "openai", "m2",
       {"openai/m2", "openai/m5", "openai/m4", "openai/m3", "openai/m1"}},
  };
  int expected_publishes = 0;
  for (const auto& step : steps) {
    const Json answer = call(set_polish, step.args);
    ASSERT_TRUE(answer.is_object()) << step.name << ": " << answer.dump();
    EXPECT_EQ(answer["polish"]["provider"], step.provider) << step.name;
    const auto p = held().polish;
    EXPECT_EQ(p.provider, step.provider) << step.name;
    EXPECT_EQ(p.model, step.model) << step.name;
    EXPECT_EQ(p.recent_models, step.recent) << step.name;
    EXPECT_EQ(publishes, ++expected_publishes) << step.name;
  }
  EXPECT_TRUE(warmed.empty());
}

TEST_F(ProviderCommands, SetPolishWarmsOnlyAnEnabledOllamaChoice) {
  EXPECT_TRUE(call(set_polish, {{"enabled", true}, {"provider", "ollama"}, {"model", "qwen2.5:3b"}}).is_object());
  EXPECT_TRUE(call(set_polish, {{"enabled", false}}).is_object());
  EXPECT_TRUE(call(set_polish, {{"enabled", true}, {"provider", "openai"}}).is_object());
  EXPECT_EQ(warmed, std::vector<std::string>{"qwen2.5:3b"});
}

TEST_F(ProviderCommands, SetPolishRefusesBeforeChanging) {
  const auto before = held();
  EXPECT_EQ(call(set_polish, {{"enabled", "yes"}}).get<std::string>().rfind("error: invalid args `enabled`", 0), 0u);
  EXPECT_EQ(held(), before);
  EXPECT_EQ(publishes, 0);
}

// ---- set_stt_provider ---------------------------------------------------------------------------

TEST_F(ProviderCommands, SetSttProviderReleasesWhatTheChoiceNoLongerNeeds) {
  struct Row {
    const char* name;
    Json args;
    bool loaded_released;
    int local_releases;
  };
  const std::vector<Row> rows = {
      {"only the fall-back flag", {{"fallbackOnError", false}}, false, 0},
      {"a local provider", {{"provider", "local.parakeet"}}, true, 0},
      {"a cloud provider", {{"provider", "cloud.deepgram"}}, true, 1},
  };
  for (const auto& row : rows) {
    auto fake = std::make_shared<testing::FakeLocalEngine>(stt::local::Family::Whisper);
    **engine.lock() = stt::local::SpeechEngineSlot{fake};
    local_releases = 0;
    const int before = publishes;
    EXPECT_TRUE(call(set_stt_provider, row.args).is_object()) << row.name;
    EXPECT_EQ(!engine.lock().value()->has_value(), row.loaded_released) << row.name;
    EXPECT_EQ(fake->unloads > 0, row.loaded_released) << row.name;
    EXPECT_EQ(local_releases, row.local_releases) << row.name;
    EXPECT_EQ(publishes, before + 1) << row.name;
  }
  EXPECT_EQ(held().stt.active_provider, "cloud.deepgram");
  EXPECT_FALSE(held().stt.fallback_on_error);
}

TEST_F(ProviderCommands, SetSttProviderFallBackModel) {
  struct Row {
    const char* name;
    Json args;
    std::string fallback;
    std::optional<std::string> model;
  };
  const std::vector<Row> rows = {
      {"fall-back with its model", {{"fallback", "cloud.openai"}, {"fallbackModel", "whisper-1"}}, "cloud.openai", "whisper-1"},
      {"a model without a fall-back changes nothing", {{"fallbackModel", "other"}}, "cloud.openai", "whisper-1"},
      {"a fall-back without a model clears it", {{"fallback", "cloud.groq"}}, "cloud.groq", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_TRUE(call(set_stt_provider, row.args).is_object()) << row.name;
    EXPECT_EQ(held().stt.fallback_provider, row.fallback) << row.name;
    EXPECT_EQ(held().stt.fallback_model, row.model) << row.name;
  }
}

TEST_F(ProviderCommands, APoisonedSettingsLockChangesNothing) {
  try {
    auto g = tree.lock();
    throw std::runtime_error("a failed change");
  } catch (const std::runtime_error&) {
  }
  **engine.lock() = stt::local::SpeechEngineSlot{std::make_shared<testing::FakeLocalEngine>(stt::local::Family::Whisper)};
  EXPECT_EQ(call(set_polish, {{"enabled", false}}), "error: settings lock poisoned");
  EXPECT_EQ(call(set_stt_provider, {{"provider", "cloud.groq"}}), "error: settings lock poisoned");
  EXPECT_TRUE(engine.lock().value()->has_value()) << "no engine released";
  EXPECT_EQ(publishes, 0);
  EXPECT_EQ(local_releases, 0);
}

// ---- list_stt_providers -------------------------------------------------------------------------

TEST_F(ProviderCommands, SpeechProvidersInOrderWithKeys) {
  Json rows = call(list_stt_providers);
  ASSERT_EQ(rows.size(), 8u);
  const std::string answer = text(list_stt_providers);
  EXPECT_EQ(answer.substr(0, answer.find("},{") + 1),
            R"j([{"id":"local.auto","display_name":"Automatic, by language (on this computer)","runs_locally":true,)j"
            R"j("requires_api_key":false,"has_key":true,"supports_translation":false})j");
  const std::vector<std::string> ids = {"local.auto",   "local.whisper", "local.parakeet", "local.qwen",
                                        "cloud.openai", "cloud.groq",    "cloud.deepgram", "cloud.elevenlabs"};
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(rows[i]["id"], ids[i]);
  EXPECT_FALSE(rows[0]["supports_translation"]) << "no speech model downloaded";
  EXPECT_FALSE(rows[1]["supports_translation"]);
  EXPECT_TRUE(rows[4]["supports_translation"]);
  EXPECT_FALSE(rows[5]["has_key"]);
  ASSERT_TRUE(keys.put(account::profile_keychain::scoped_name(*keys.runtime, "groq"), "gsk_0123456789abcdef"));
  EXPECT_TRUE(call(list_stt_providers)[5]["has_key"]);
}

// ---- keys ---------------------------------------------------------------------------------------

TEST_F(ProviderCommands, SetAndRemoveApiKey) {
  struct Row {
    const char* name;
    Json args;
    std::string answer;
    std::optional<std::string> groq_item;
  };
  const std::vector<Row> rows = {
      {"trimmed and stored under the bare id", {{"providerId", "cloud.groq"}, {"key", "  gsk_short \n"}}, "null", "gsk_short"},
      {"a blank key", {{"providerId", "groq"}, {"key", " \t "}}, "error: an API key cannot be empty", "gsk_short"},
      {"an id the table lacks touches nothing", {{"providerId", "sync.master_key"}, {"key", "k"}},
       "error: sync.master_key is not a provider this build knows", "gsk_short"},
      {"a path-like id", {{"providerId", "../x"}, {"key", "k"}}, "error: ../x is not a provider this build knows", "gsk_short"},
      {"missing key argument", {{"providerId", "groq"}},
       "error: invalid args `key` for command `set_api_key`: command set_api_key missing required key key", "gsk_short"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(text(set_api_key, row.args), row.answer) << row.name;
    EXPECT_EQ(item(account::profile_keychain::scoped_name(*keys.runtime, "groq")), row.groq_item) << row.name;
  }
  EXPECT_FALSE(item("sync.master_key"));
  ASSERT_TRUE(keys.put("sync.master_key", "secret"));
  EXPECT_EQ(text(remove_api_key, {{"providerId", "sync.master_key"}}), "error: sync.master_key is not a provider this build knows");
  EXPECT_EQ(item("sync.master_key"), "secret");
  ASSERT_TRUE(keys.put("cloud.groq", "older"));
  EXPECT_EQ(text(remove_api_key, {{"providerId", "cloud.groq"}}), "null");
  EXPECT_FALSE(item(account::profile_keychain::scoped_name(*keys.runtime, "groq")));
  EXPECT_FALSE(item("cloud.groq"));
  EXPECT_EQ(text(remove_api_key, {{"providerId", "groq"}}), "null") << "nothing left to delete";
}

// Each command asks the source for the runtime it works with; with none, the key commands answer
// that the store is closed and touch no item, and the speech list shows no key.
TEST_F(ProviderCommands, KeyCommandsWithoutARuntimeTouchNothing) {
  ASSERT_TRUE(keys.put(account::profile_keychain::scoped_name(*keys.runtime, "groq"), "gsk_0123456789abcdef"));
  std::shared_ptr<account::Runtime> now;
  svc.keys = [&now] { return now; };
  const std::string closed = "error: " + llm::store_closed().message();
  struct Row {
    const char* name;
    Body body;
    Json args;
  };
  const std::vector<Row> rows = {
      {"set_api_key", set_api_key, {{"providerId", "groq"}, {"key", "gsk_another_key_0000"}}},
      {"remove_api_key", remove_api_key, {{"providerId", "groq"}}},
      {"save_ai_provider", save_ai_provider, {{"providerId", "groq"}, {"fields", {{"api_key", "gsk_another_key_0000"}}}}},
      {"remove_ai_provider", remove_ai_provider, {{"providerId", "groq"}}},
      {"list_ai_providers", list_ai_providers, Json::object()},
  };
  for (const auto& row : rows) EXPECT_EQ(text(row.body, row.args), closed) << row.name;
  EXPECT_EQ(item(account::profile_keychain::scoped_name(*keys.runtime, "groq")), "gsk_0123456789abcdef");
  EXPECT_FALSE(call(list_stt_providers)[5]["has_key"]);
  now = keys.runtime;
  EXPECT_TRUE(call(list_stt_providers)[5]["has_key"]) << "the runtime of the moment is read";
  EXPECT_EQ(text(remove_api_key, {{"providerId", "groq"}}), "null");
  EXPECT_FALSE(item(account::profile_keychain::scoped_name(*keys.runtime, "groq")));
}

TEST_F(ProviderCommands, SaveAiProviderChecksBeforeStoring) {
  const std::string twenty = "sk-abcdefghijklmnopq";
  struct Row {
    const char* name;
    std::string id;
    Json fields;
    std::string error;  // empty: saved
  };
  const std::vector<Row> rows = {
      {"nothing stored and no key", "openai", Json::object(), "api_key is required"},
      {"unknown provider", "cloud.anthropic", {{"api_key", twenty}}, "cloud.anthropic is not a provider this build knows"},
      {"unknown field", "groq", {{"model", "x"}}, "model is not a field Groq has"},
      {"line break inside", "openai", {{"api_key", "sk-abcdefgh\nijklmnopq"}},
       "api_key has a space or a line break in it — paste it again"},
      {"fifteen characters", "openai", {{"api_key", "sk-abcdefghijkl"}}, "api_key is too short to be a key"},
      {"sixteen characters with a line break at the end", "cloud.openai", {{"api_key", "sk-abcdefghijklm\n"}}, ""},
      {"empty while one is stored keeps it", "openai", Json::object(), ""},
      {"a value that is not text", "openai", {{"api_key", 5}}, "invalid args `fields`"},
  };
  for (const auto& row : rows) {
    const std::string answer = text(save_ai_provider, {{"providerId", row.id}, {"fields", row.fields}});
    if (row.error.empty()) {
      const Json entry = Json::parse(answer);
      EXPECT_EQ(entry["id"], "openai") << row.name;
      EXPECT_TRUE(entry["added"]) << row.name;
    } else {
      EXPECT_EQ(answer.rfind("error: " + row.error, 0), 0u) << row.name << ": " << answer;
    }
  }
  EXPECT_EQ(item(account::profile_keychain::scoped_name(*keys.runtime, "openai")), "sk-abcdefghijklm");
  EXPECT_EQ(text(set_api_key, {{"providerId", "openai"}, {"key", "sk-abcdefghijkl"}}), "null")
      << "the length check is not set_api_key's";
}

TEST_F(ProviderCommands, ListAiProvidersMasksStoredKeys) {
  ASSERT_TRUE(keys.put(account::profile_keychain::scoped_name(*keys.runtime, "openai"), "sk-abcdefghijklmnoWXYZ"));
  ASSERT_TRUE(keys.put(account::profile_keychain::scoped_name(*keys.runtime, "groq"), "gsk_fifteen_chr"));
  ASSERT_TRUE(keys.put(account::profile_keychain::scoped_name(*keys.runtime, "anthropic"), "sk-ant-ééééééééééabcd"));
  keys.store->fail_item(secrets::MemoryStore::Op::Read, std::string(secrets::keychain::kService),
                        account::profile_keychain::scoped_name(*keys.runtime, "gemini"), "locked");
  const std::string answer = text(list_ai_providers);
  EXPECT_EQ(answer.substr(0, answer.find("},{") + 1),
            R"([{"id":"openai","name":"OpenAI","text":true,"speech":true,"added":true,"fields":[{"id":"api_key",)"
            R"("secret":true,"required":true,"placeholder":"sk-…","set":true,"masked":"•••• WXYZ"}],)"
            R"("console_url":"https://platform.openai.com/api-keys"})");
  const Json rows = Json::parse(answer);
  ASSERT_EQ(rows.size(), 7u);
  struct Row {
    std::size_t index;
    const char* id;
    bool added;
    Json masked;
  };
  const std::vector<Row> expected = {
      {0, "openai", true, "•••• WXYZ"}, {1, "groq", true, "••••"},       {2, "openrouter", false, nullptr},
      {3, "anthropic", true, "•••• abcd"}, {4, "gemini", false, nullptr}, {5, "deepgram", false, nullptr},
      {6, "elevenlabs", false, nullptr},
  };
  for (const auto& row : expected) {
    EXPECT_EQ(rows[row.index]["id"], row.id);
    EXPECT_EQ(rows[row.index]["added"], row.added) << row.id;
    EXPECT_EQ(rows[row.index]["fields"][0]["masked"], row.masked) << row.id;
  }
}

TEST_F(ProviderCommands, RemoveAiProvider) {
  ASSERT_TRUE(keys.put(account::profile_keychain::scoped_name(*keys.runtime, "deepgram"), "dg-0123456789abcdef"));
  ASSERT_TRUE(keys.put("deepgram", "older"));
  EXPECT_EQ(text(remove_ai_provider, {{"providerId", "cloud.deepgram"}}), "null");
  EXPECT_FALSE(item(account::profile_keychain::scoped_name(*keys.runtime, "deepgram")));
  EXPECT_FALSE(item("deepgram"));
  EXPECT_EQ(text(remove_ai_provider, {{"providerId", "nope"}}), "error: nope is not a provider this build knows");
  keys.store->fail_next(secrets::MemoryStore::Op::Remove, 1, "locked");
  EXPECT_EQ(text(remove_ai_provider, {{"providerId", "groq"}}).rfind("error: the keyring refused access: ", 0), 0u);
}

// ---- provider test ------------------------------------------------------------------------------

TEST_F(ProviderCommands, TestAiProviderAnswersTimeOrTheError) {
  FakeServer server;
  svc.endpoints.openai = server.url("/openai");
  svc.endpoints.openrouter = server.url("/router");
  svc.endpoints.groq = server.url("/groq");
  svc.endpoints.gemini = server.url("/gemini");
  ASSERT_TRUE(keys.put(account::profile_keychain::scoped_name(*keys.runtime, "openai"), "sk-openai-key-0001"));
  ASSERT_TRUE(keys.put(account::profile_keychain::scoped_name(*keys.runtime, "openrouter"), "sk-or-key-0000001"));
  server.on("GET", "/openai/models", FakeReply::json({{"data", Json::array()}}));
  server.on("GET", "/router/key", FakeReply::json({{"data", Json::object()}}));
  server.on("GET", "/groq/models", FakeReply::text("no", 401));
  server.on("GET", "/gemini/models", FakeReply::text("slow down", 429).header("Retry-After", "7"));
  struct Row {
    const char* name;
    std::string id;
    std::string error;  // empty: a number of milliseconds
  };
  const std::vector<Row> rows = {
      {"a model list", "openai", ""},
      {"the router's key info", "openrouter", ""},
      {"no key stored and refused", "groq", "authentication rejected by Groq"},
      {"rate limited", "gemini", "rate limited by Gemini, retry after 7000ms"},
      {"unknown id", "mistral", "mistral is not a provider this build knows"},
      {"a speech provider without a check", "deepgram", "unknown provider cloud.deepgram"},
  };
  for (const auto& row : rows) {
    const Json answer = call(test_ai_provider, {{"providerId", row.id}});
    if (row.error.empty()) EXPECT_TRUE(answer.is_number_unsigned()) << row.name << ": " << answer.dump();
    else EXPECT_EQ(answer, "error: " + row.error) << row.name;
  }
  const auto router = server.requests("GET", "/router/key");
  ASSERT_EQ(router.size(), 1u);
  EXPECT_EQ(router[0].header("Authorization"), "Bearer sk-or-key-0000001");
  EXPECT_EQ(router[0].header("HTTP-Referer"), std::string(llm::kProductPage));
  EXPECT_EQ(router[0].header("X-Title"), "Vorbellix");
  EXPECT_FALSE(server.requests("GET", "/groq/models")[0].header("Authorization")) << "no key, no authorisation";
  server.on("GET", "/openai/models", FakeReply::text("{}", 500));
  EXPECT_EQ(call(test_ai_provider, {{"providerId", "openai"}}), "error: provider error: OpenAI returned HTTP 500");
  EXPECT_EQ(server.requests("GET", "/mistral/models").size(), 0u);
}

TEST_F(ProviderCommands, TestAiProviderGivesUpAtItsLimit) {
  svc.test_limit = 200ms;
  svc.speech_check = [](std::string_view, const settings::Settings&) -> std::expected<std::uint32_t, std::string> {
    std::this_thread::sleep_for(1s);
    return 1u;
  };
  EXPECT_EQ(call(test_ai_provider, {{"providerId", "elevenlabs"}}), "error: ElevenLabs did not answer in 15 s");
  svc.speech_check = [](std::string_view id, const settings::Settings&) -> std::expected<std::uint32_t, std::string> {
    return std::unexpected(std::string("checked ") + std::string(id));
  };
  EXPECT_EQ(call(test_ai_provider, {{"providerId", "elevenlabs"}}), "error: checked cloud.elevenlabs");
}

// ---- provider list and model in use -------------------------------------------------------------

TEST_F(ProviderCommands, ProviderListTellsWhyEachCannotAnswer) {
  ASSERT_TRUE(keys.put(account::profile_keychain::scoped_name(*keys.runtime, "openai"), "any stored key"));
  const std::string answer = text(list_llm_providers);
  const Json rows = Json::parse(answer);
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(answer.substr(0, answer.find("},{") + 1),
            R"([{"id":"openrouter","display_name":"OpenRouter","requires_api_key":true,"has_key":false,"local":false,)"
            R"("remote":false,"unavailable":"No API key yet","unavailable_code":"no_key",)"
            R"("default_model":"anthropic/claude-haiku-4.5","via_subscription":false,"tool":null,"tool_missing":false})");
  struct Row {
    std::size_t index;
    const char* id;
    Json unavailable;
    Json code;
    bool has_key;
    bool tool_missing;
  };
  const std::vector<Row> expected = {
      {1, "openai", nullptr, nullptr, true, false},
      {5, "ollama", "Ollama is not running on this computer", "not_running", true, false},
      {6, "local.llama", "No local model is downloaded — get one in Settings → AI", "no_model", true, false},
      {7, "vorbellix.api", "Sign in to use Vorbellix LLM", "sign_in", true, false},
      {8, "cli.claude", "Claude Code is not installed — see Settings → Cloud providers", "subscription", false, true},
      {10, "cli.gemini", "Gemini CLI is not installed — see Settings → Cloud providers", "subscription", false, true},
  };
  for (const auto& row : expected) {
    EXPECT_EQ(rows[row.index]["id"], row.id);
    EXPECT_EQ(rows[row.index]["unavailable"], row.unavailable) << row.id;
    EXPECT_EQ(rows[row.index]["unavailable_code"], row.code) << row.id;
    EXPECT_EQ(rows[row.index]["has_key"], row.has_key) << row.id;
    EXPECT_EQ(rows[row.index]["tool_missing"], row.tool_missing) << row.id;
  }
  signed_in = true;
  EXPECT_EQ(call(list_llm_providers)[7]["unavailable"], nullptr);
}

TEST_F(ProviderCommands, PolishInUse) {
  struct Row {
    const char* name;
    std::string provider;
    std::string model;
    bool signed_in;
    std::string answer;
  };
  ASSERT_TRUE(keys.put(account::profile_keychain::scoped_name(*keys.runtime, "groq"), "gsk_0123456789abcdef"));
  const std::vector<Row> rows = {
      {"a cloud provider with a key", "groq", "llama-3.3-70b-versatile", true,
       R"({"stand_in":null,"blocked":null,"signed_in":true,"remote_fallback":null})"},
      {"the hosted service signed out, no local model", "vorbellix.api", "current", false,
       R"({"stand_in":null,"blocked":null,"signed_in":false,"remote_fallback":null})"},
      {"ollama with its server stopped", "ollama", "qwen2.5:7b", false,
       R"({"stand_in":null,"blocked":"not_running","signed_in":false,"remote_fallback":null})"},
      {"a cloud provider without a key and nothing to stand in", "openai", "gpt-4o-mini", false,
       R"({"stand_in":null,"blocked":"no_key","signed_in":false,"remote_fallback":null})"},
  };
  for (const auto& row : rows) {
    {
      auto g = tree.lock();
      (*g)->polish.provider = row.provider;
      (*g)->polish.model = row.model;
    }
    signed_in = row.signed_in;
    EXPECT_EQ(text(polish_in_use), row.answer) << row.name;
  }
}

// ---- models -------------------------------------------------------------------------------------

TEST_F(ProviderCommands, ModelListsAndTheirCache) {
  FakeServer server;
  svc.endpoints.groq = server.url("/groq");
  ASSERT_TRUE(keys.put(account::profile_keychain::scoped_name(*keys.runtime, "groq"), "gsk_0123456789abcdef"));
  server.on("GET", "/groq/models", FakeReply::json({{"data", Json::array({{{"id", "m1"}}})}}));
  EXPECT_EQ(text(list_llm_models, {{"providerId", "groq"}}),
            R"([{"id":"m1","display_name":"m1","context_length":null,"prompt_price_per_m":null,)"
            R"("completion_price_per_m":null,"supports_streaming":true}])");
  const Json whole = call(llm_catalog, {{"providerId", "groq"}, {"refresh", false}});
  EXPECT_EQ(whole["stale"], false);
  EXPECT_EQ(whole["version"], "1.4.1");
  EXPECT_EQ(server.requests("GET", "/groq/models").size(), 1u) << "the second answer came from the cache";
  server.on("GET", "/groq/models", FakeReply::text("down", 500));
  const Json refreshed = call(llm_catalog, {{"providerId", "groq"}, {"refresh", true}});
  EXPECT_EQ(refreshed["stale"], true);
  EXPECT_EQ(refreshed["models"][0]["id"], "m1");
  EXPECT_EQ(call(llm_catalog, {{"providerId", "groq"}}),
            "error: invalid args `refresh` for command `llm_catalog`: command llm_catalog missing required key refresh");
  EXPECT_EQ(call(list_llm_models, {{"providerId", "../etc"}}), "error: unknown provider ../etc");
}

TEST_F(ProviderCommands, AgentModelListsRefreshTheServerCatalogFirst) {
  FakeServer server;
  server.on("GET", "/catalog/models",
            FakeReply::text(R"({"schema":1,"generated_at":null,"vendors":[{"id":"anthropic","subscription_provider":"cli.claude",)"
                            R"("models":[{"id":"claude-opus-9","name":"Opus 9","context":200000,"subscription":true,)"
                            R"("default_for_subscription":true},{"id":"claude-api-only","subscription":false,)"
                            R"("default_for_subscription":false}]}]})"));
  {
    auto g = tree.lock();
    (*g)->account.api_base_url = server.url("/");
  }
  // The agents answer their own lists: Claude Code's from the catalog just fetched, Codex CLI (not
  // installed, nothing for it in the catalog) its built-in one.
  const Json claude = call(list_llm_models, {{"providerId", "cli.claude"}});
  ASSERT_TRUE(claude.is_array()) << claude.dump();
  ASSERT_EQ(claude.size(), 1u) << claude.dump();
  EXPECT_EQ(claude[0]["id"], "claude-opus-9");
  EXPECT_EQ(claude[0]["display_name"], "Opus 9");
  EXPECT_EQ(claude[0]["context_length"], 200000);
  const Json codex = call(list_llm_models, {{"providerId", "cli.codex"}});
  ASSERT_TRUE(codex.is_array()) << codex.dump();
  EXPECT_FALSE(codex.empty());
  for (const auto& model : llm::cli::builtin_models(llm::cli::CliTool::Codex))
    EXPECT_NE(std::find_if(codex.begin(), codex.end(), [&](const Json& m) { return m["id"] == model.id; }), codex.end())
        << model.id;
  EXPECT_EQ(server.requests("GET", "/catalog/models").size(), 1u) << "once a day per base";
  (void)call(list_llm_models, {{"providerId", "openai"}});
  EXPECT_EQ(server.requests().size(), 1u) << "other providers need no catalog";
}

// ---- command-line agents ------------------------------------------------------------------------

TEST_F(ProviderCommands, SubscriptionStatusAndSignOut) {
  const std::string answer = text(subscription_status, {{"force", true}});
  EXPECT_EQ(answer.substr(0, answer.find("},{") + 1),
            R"([{"id":"cli.claude","display_name":"Claude","tool_name":"Claude Code","installed":false,"signed_in":false,)"
            R"("account":null,"maker":"Anthropic","setup_url":"https://code.claude.com/docs/en/setup","signing_in":false,)"
            R"("with_key":false})");
  const Json rows = Json::parse(answer);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1]["id"], "cli.codex");
  EXPECT_EQ(rows[2]["maker"], "Google");
  EXPECT_EQ(call(subscription_status, {{"force", "yes"}}).get<std::string>().rfind("error: invalid args `force`", 0), 0u);
  EXPECT_EQ(call(subscription_sign_out, {{"id", "claude"}}), "error: claude is not a subscription");
  EXPECT_EQ(call(subscription_sign_out, {{"id", "cli.codex"}}), "error: Codex CLI is not installed");
}

TEST_F(ProviderCommands, SubscriptionSignInSetUpAndSignOutGoThroughTheAgents) {
  // Codex CLI here: its sign-in waits for "$HOME/go"; its status says signed in once that exists.
  testing::install_script(keys.home, "codex", R"(echo "$@" >> "$HOME/codex-runs"
if [ "$1" = login ] && [ -z "$2" ]; then while [ ! -e "$HOME/go" ]; do sleep 0.01; done; exit 0; fi
if [ "$1" = logout ]; then rm -f "$HOME/go"; exit 0; fi
if [ -e "$HOME/go" ]; then echo 'Logged in using ChatGPT'; else echo 'Not logged in'; fi
)");
  const auto codex_runs = [&] { return testing::recorded_lines(keys.home.root() / "codex-runs"); };
  llm::cli::SignIns sign_ins;
  llm::cli::auth::Auth agents{std::make_shared<llm::cli::StatusCache>(), std::make_shared<llm::cli::SystemToolHost>(), {},
                              sign_ins};
  std::vector<std::string> opened, terminals;
  Services here{.settings = tree, .engine = engine, .tools = agents, .catalog = fetcher};
  here.open_url = [&](const std::string& url) -> core::Status {
    opened.push_back(url);
    if (url.find("geminicli") != std::string::npos) return core::fail("no browser here");
    return {};
  };
  here.open_terminal = [&](const std::filesystem::path& script) -> core::Status {
    terminals.push_back(script.filename().string());
    llm::cli::remove_work_folder(script.parent_path());
    return {};
  };
  const auto run = [&](Body body, Json args) {
    auto answer = body(here, args);
    return answer ? answer->text : "error: " + answer.error();
  };
  const auto codex_state = [&](bool force) { return Json::parse(run(subscription_status, {{"force", force}}))[1]; };

  struct Row {
    const char* name;
    Body body;
    std::string id;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {"sign-in of a bare name", subscription_sign_in, "claude", "error: claude is not a subscription"},
      {"sign-in of a missing agent", subscription_sign_in, "cli.claude", "error: Claude Code is not installed"},
      {"set-up of another provider", subscription_setup, "openai", "error: openai is not a subscription"},
      {"set-up page opened", subscription_setup, "cli.codex", "null"},
      {"the opener's refusal", subscription_setup, "cli.gemini", "error: no browser here"},
      {"sign-out of a missing agent", subscription_sign_out, "cli.gemini", "error: Gemini CLI is not installed"},
  };
  for (const auto& row : rows) EXPECT_EQ(run(row.body, {{"id", row.id}}), row.answer) << row.name;
  EXPECT_EQ(opened, (std::vector<std::string>{"https://developers.openai.com/codex/cli",
                                              "https://geminicli.com/docs/get-started/installation"}));
  EXPECT_EQ(run(subscription_sign_in, Json::object()).rfind("error: invalid args `id`", 0), 0u);

  EXPECT_EQ(codex_state(true)["signed_in"], false);
  EXPECT_EQ(run(subscription_sign_in, {{"id", "cli.codex"}}), "null");
  EXPECT_EQ(run(subscription_sign_in, {{"id", "cli.codex"}}), "null") << "a second request while it runs";
  EXPECT_EQ(codex_state(false)["signing_in"], true);
  testing::write_text(keys.home.root() / "go", "");
  EXPECT_TRUE(vorbellix::testing::wait_until("the sign-in's end", 30s, [&] { return !agents.is_signing_in(llm::cli::CliTool::Codex); }));
  // The probe after the sign-in is recorded when it starts; its answer reaches the cache when it ends.
  EXPECT_TRUE(vorbellix::testing::wait_until("the signed-in probe", 30s, [&] { return codex_state(false)["signed_in"] == true; }));
  EXPECT_EQ(codex_runs(), (std::vector<std::string>{"login status", "login", "login status"}))
      << "one sign-in, then the tool probed again";
  const Json after = codex_state(false);
  EXPECT_EQ(after["signing_in"], false);
  EXPECT_EQ(after["signed_in"], true);
  EXPECT_EQ(after["account"], "ChatGPT");
  EXPECT_EQ(codex_runs().size(), 3u) << "the state the sign-in left is fresh";

  EXPECT_EQ(run(subscription_sign_out, {{"id", "cli.codex"}}), "null");
  EXPECT_EQ(codex_state(false)["signed_in"], false);
  EXPECT_EQ(codex_runs().size(), 5u) << "the sign-out and its probe, nothing since";

  testing::install_script(keys.home, "gemini", "exit 0\n");
  EXPECT_EQ(run(subscription_sign_in, {{"id", "cli.gemini"}}), "null");
  EXPECT_EQ(terminals, std::vector<std::string>{"vorbellix-gemini-sign-in.command"});
  EXPECT_EQ(run(subscription_sign_out, {{"id", "cli.gemini"}}), "error: Sign out of Gemini CLI with /auth inside it");
}

// ---- Ollama -------------------------------------------------------------------------------------

TEST_F(ProviderCommands, OllamaStatusAndPull) {
  FakeServer server;
  svc.ollama_base = server.url("/api");
  server.on("GET", "/api/tags", FakeReply::json({{"models", Json::array({{{"name", "qwen2.5:7b"}, {"size", 1}}})}}));
  EXPECT_EQ(text(ollama_status), R"({"installed":true,"running":true,"models":["qwen2.5:7b"]})");
  server.on("POST", "/api/pull", FakeReply::stream({"{\"status\":\"pulling\"}\n{\"status\":\"down", "loading\",\"completed\":10,\"total\":100}\n",
                                                    "{\"status\":\"success\"}\n{\"status\":\"tail\"}"},
                                                   0ms, "application/x-ndjson"));
  EXPECT_EQ(text(pull_ollama_model, {{"model", "  qwen2.5:7b "}}), "null");
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"({"model":"qwen2.5:7b","status":"pulling","completed":null,"total":null})",
                        R"({"model":"qwen2.5:7b","status":"downloading","completed":10,"total":100})",
                        R"({"model":"qwen2.5:7b","status":"success","completed":null,"total":null})",
                    }));
  EXPECT_EQ(server.requests("POST", "/api/pull")[0].body, R"({"model":"qwen2.5:7b","stream":true})");
}

}  // namespace
}  // namespace vorbellix::commands::providers

namespace vorbellix::commands::providers {
namespace {

TEST(FreeModelOffer, MadeOncePerSettingsFile) {
  core::Guarded<settings::Settings> tree{"settings", settings::default_settings()};
  std::atomic<bool> pending{false};
  int publishes = 0;
  std::promise<void> announced;
  auto first = announced.get_future();
  EXPECT_TRUE(offer_free_model(tree, pending, [&] { ++publishes; }, [&] { announced.set_value(); }));
  EXPECT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(offer_free_model(tree, pending, [&] { ++publishes; }, [] { FAIL() << "a second announcement"; }));
  EXPECT_TRUE(pending.load());
  EXPECT_EQ(publishes, 1);
  EXPECT_TRUE(settings::settings_snapshot(tree).polish.free_model_offered);
}

}  // namespace
}  // namespace vorbellix::commands::providers
