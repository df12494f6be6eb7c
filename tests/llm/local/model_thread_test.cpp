/*
 * Sends requests for a local text model through a door to the thread that owns the model, with a
 * fake backend in place of the runtime. The door and the backend's record of loads and frees are
 * shared by test and thread, and many checks compare that record or the requested path the door
 * holds. A model's files must be in the temporary home before it is asked for, and the door needs
 * a sender before a request can be answered.
 */
#include "llm/local/model_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "fakes/temp_home.hpp"
#include "llm/cli/run.hpp"
#include "llm/local/fake_text_backend.hpp"
#include "llm/providers.hpp"
#include "models/registry.hpp"

namespace vorbellix::llm::local {
namespace {

namespace reg = models::registry;
constexpr std::string_view kTarget = "vorbellix_lib::llm::local";

// Puts the files of a catalog model into the models folder, so it counts as downloaded.
void download(std::string_view id) {
  // ASSERT_NE leaves only this helper on an unknown id; the calling test carries on with the
  // failure recorded.
  const auto* m = reg::find_model(id);
  ASSERT_NE(m, nullptr) << id;
  for (const auto& path : reg::model_dir(*m)) testing::write_text(path, "weights");
}

std::string file_of(std::string_view id) { return reg::model_path(*reg::find_model(id)).filename().string(); }

CompletionRequest request(std::string model, std::string user = "hello") {
  CompletionRequest r;
  r.model = std::move(model);
  r.system = "Tidy.";
  r.user = std::move(user);
  r.timeout_ms = 60000;
  r.max_tokens = 100;
  return r;
}

// A door with its own thread over the fake runtime.
struct ThreadFixture : ::testing::Test {
  testing::TempHome home;
  std::shared_ptr<testing::FakeTextBackend> backend = std::make_shared<testing::FakeTextBackend>();
  ModelDoor door;
  // Declared last so it is destroyed first, while the door, the backend and the temporary home
  // still exist.
  std::unique_ptr<ModelThread> thread;
  void SetUp() override {
    // The sender comes from the thread, so the thread has to be built before the door can be
    // connected.
    thread = std::make_unique<ModelThread>(backend, door);
    door.set_sender(thread->sender());
  }
};

TEST_F(ThreadFixture, OneLoadForTwoRequestsAndTheOldModelFreedFirst) {
  download("qwen2.5-3b-instruct");
  download("qwen2.5-7b-instruct");
  ASSERT_TRUE(ensure_model(door, "qwen2.5-3b-instruct"));
  ASSERT_TRUE(ensure_model(door, "qwen2.5-3b-instruct"));
  auto first = complete(door, request("qwen2.5-3b-instruct"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "Hello there.");
  ASSERT_TRUE(complete(door, request("qwen2.5-3b-instruct")));
  auto other = complete(door, request("qwen2.5-7b-instruct"));
  ASSERT_TRUE(other) << other.error().message();
  const std::string a = file_of("qwen2.5-3b-instruct");
  const std::string b = file_of("qwen2.5-7b-instruct");
  // Two ensure_model calls and two completions share the first load. The old model is freed before
  // the new one is loaded, so the two are not held together. The second model has no free yet
  // because the thread still runs.
  EXPECT_EQ(backend->record->snapshot(), (std::vector<std::string>{"load " + a, "free " + a, "load " + b}));
}

TEST_F(ThreadFixture, StreamHandsEveryPieceOnBeforeItReturns) {
  download("gemma-4-e4b-it");
  backend->script.answer = "One, two, three.";
  std::string seen;
  int calls = 0;
  auto answer = stream(door, request("gemma-4-e4b-it"), [&](std::string_view p) {
    seen += p;
    ++calls;
  });
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "One, two, three.");
  // seen is read without further waiting, so the pieces must have been handed over by the time
  // stream returns. More than one call shows the answer did not arrive in one lump.
  EXPECT_EQ(seen, *answer);
  EXPECT_GT(calls, 1);
}

TEST_F(ThreadFixture, ARequestWaitsBehindTheOneRunning) {
  download("gemma-4-e4b-it");
  std::vector<std::future<LlmResult<std::string>>> answers;
  for (const char* user : {"first", "second", "third"}) {
    // call hands back a future instead of the answer, so the three requests can queue up before
    // the first get.
    auto f = call(door, request("gemma-4-e4b-it", user), nullptr);
    ASSERT_TRUE(f);
    answers.push_back(std::move(*f));
  }
  for (auto& f : answers) {
    auto a = f.get();
    ASSERT_TRUE(a) << a.error().message();
  }
  EXPECT_EQ(backend->record->snapshot().size(), 1u) << "one load for all three";
}

TEST_F(ThreadFixture, AFailedLoadIsRetriedByTheNextRequest) {
  download("qwen2.5-3b-instruct");
  download("qwen2.5-7b-instruct");
  backend->broken.insert(file_of("qwen2.5-3b-instruct"));
  core::log::Capture logs;
  // The caller gets this general error; the cause, a load that failed, is looked for in the
  // warnings below.
  const LlmError not_loaded = LlmError::message_of("no local model is loaded — download one in Settings → AI");
  EXPECT_EQ(complete(door, request("qwen2.5-3b-instruct")).error(), not_loaded);
  EXPECT_EQ(complete(door, request("qwen2.5-3b-instruct")).error(), not_loaded);
  int warnings = 0;
  for (const auto& r : logs.of(kTarget)) {
    if (r.level == core::log::Level::Warn) {
      ++warnings;
      EXPECT_TRUE(r.message.starts_with("local model failed to load: provider error: could not load ")) << r.message;
    }
  }
  EXPECT_EQ(warnings, 2) << "each request tries the load again";
  EXPECT_FALSE(door.requested().lock()->get().has_value());
  // The same thread and door serve the retry; nothing has to be restarted once the file can be
  // loaded.
  backend->broken.clear();
  auto fixed = complete(door, request("qwen2.5-3b-instruct"));
  ASSERT_TRUE(fixed) << fixed.error().message();
  ASSERT_TRUE(complete(door, request("qwen2.5-7b-instruct")));
}

TEST_F(ThreadFixture, UnloadFreesTheModelAndTheNextUseLoadsItAgain) {
  download("gemma-4-e4b-it");
  ASSERT_TRUE(complete(door, request("gemma-4-e4b-it")));
  core::log::Capture logs;
  auto ack = std::make_shared<std::promise<void>>();
  auto acked = ack->get_future();
  ASSERT_TRUE(unload(door, ack));
  // The log line, the cleared path and the free are checked straight after this wait, so the
  // thread must be done with them before it fulfils the promise. The 30 seconds turn a missing
  // acknowledgement into a failure instead of a hang.
  ASSERT_EQ(acked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "local model unloaded"));
  EXPECT_FALSE(door.requested().lock()->get().has_value());
  const std::string g = file_of("gemma-4-e4b-it");
  EXPECT_EQ(backend->record->snapshot(), (std::vector<std::string>{"load " + g, "free " + g}));
  ASSERT_TRUE(complete(door, request("gemma-4-e4b-it")));
  EXPECT_EQ(backend->record->snapshot(), (std::vector<std::string>{"load " + g, "free " + g, "load " + g}));
}

TEST_F(ThreadFixture, AnIdleThreadAcknowledgesAnUnloadAtOnce) {
  auto ack = std::make_shared<std::promise<void>>();
  auto acked = ack->get_future();
  // With no model loaded there is nothing to free, yet the promise must still be fulfilled, or a
  // caller waiting on it would be stuck.
  ASSERT_TRUE(unload(door, ack));
  EXPECT_EQ(acked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(backend->record->snapshot().empty());
}

TEST_F(ThreadFixture, Refusals) {
  struct Case {
    const char* name;
    bool downloaded;
    bool thread_gone;
    LlmError error;
  };
  // The order matters: both cases share one home and one door, and the second case's download and
  // emptied sender are not undone.
  const std::vector<Case> cases = {
      {"nothing downloaded", false, false,
       LlmError::message_of("no local model is downloaded — pick one in Settings → AI")},
      {"the thread is gone", true, true, LlmError::provider("the local model thread is gone")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.downloaded) download("gemma-4-e4b-it");
    if (c.thread_gone) door.set_sender({});
    EXPECT_EQ(complete(door, request("gemma-4-e4b-it")).error(), c.error);
    EXPECT_EQ(stream(door, request("gemma-4-e4b-it"), [](std::string_view) { FAIL() << "no piece"; }).error(), c.error);
  }
}

TEST_F(ThreadFixture, TokenCountsUseTheLoadedModel) {
  download("gemma-4-e4b-it");
  backend->script.n_ctx_train = 131072;
  auto counts = count_tokens(door, "gemma-4-e4b-it", {"one two", "three"});
  ASSERT_TRUE(counts) << counts.error().message();
  // The expected counts equal the lengths of the texts, 7 characters for "one two" and 5 for
  // "three". The ceiling is 35840 although the script sets a training context of 131072.
  EXPECT_EQ(counts->counts, (std::vector<std::uint64_t>{7, 5}));
  EXPECT_EQ(counts->ceiling, 35840u);
}

TEST_F(ThreadFixture, TheProviderLookedUpWithADoorAnswersThroughIt) {
  download("gemma-4-e4b-it");
  cli::run::Gates gates;
  const auto provider = provider_for_id({}, "local.llama", door, gates);
  ASSERT_TRUE(provider);
  const auto answer = provider->complete(request("gemma-4-e4b-it"));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "Hello there.");
  // The path held by this door shows that the provider's request went through it.
  EXPECT_EQ(**door.requested().lock(), reg::model_path(*reg::find_model("gemma-4-e4b-it")));
}

TEST(OnDemandDoor, StartsItsThreadWithTheFirstRequestAndEndsItWhenClosed) {
  testing::TempHome home;
  download("gemma-4-e4b-it");
  auto backend = std::make_shared<testing::FakeTextBackend>();
  ModelDoor door;
  open_on_demand(door, backend);
  EXPECT_TRUE(backend->record->snapshot().empty());
  const auto answer = complete(door, request("gemma-4-e4b-it"));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "Hello there.");
  door.close();
  // The thread freed its model on the way out, before the close returned.
  const std::string file = file_of("gemma-4-e4b-it");
  EXPECT_EQ(backend->record->snapshot(), (std::vector<std::string>{"load " + file, "free " + file}));
  // A closed door does not start a new thread for a later request; it refuses with the same error
  // as a door whose sender was emptied.
  const auto refused = complete(door, request("gemma-4-e4b-it"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), LlmError::provider("the local model thread is gone").message());
}

TEST(LocalProvider, ListsTheDownloadedTextModelsInCatalogOrder) {
  testing::TempHome home;
  const auto provider = provider_for_id({}, "local.llama");
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->id(), "local.llama");
  EXPECT_EQ(provider->display_name(), "On this computer");
  EXPECT_FALSE(provider->requires_api_key());
  EXPECT_TRUE(provider->list_models()->empty());
  // The download order differs from the expected one, so the result cannot simply echo it.
  // whisper-base is downloaded too but must be left out of the list of text models.
  for (const char* id : {"qwen2.5-7b-instruct", "gemma-4-e4b-it", "qwen2.5-3b-instruct", "whisper-base"}) download(id);
  const auto models = provider->list_models();
  ASSERT_TRUE(models);
  std::vector<std::string> ids;
  for (const ModelInfo& m : *models) {
    ids.push_back(m.id);
    EXPECT_EQ(m.context_length, 35840u);
    EXPECT_EQ(m.prompt_price_per_m, 0.0);
    EXPECT_EQ(m.completion_price_per_m, 0.0);
    EXPECT_TRUE(m.supports_streaming);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"qwen2.5-3b-instruct", "gemma-4-e4b-it", "qwen2.5-7b-instruct"}));
}

}  // namespace
}  // namespace vorbellix::llm::local
