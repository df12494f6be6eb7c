// The page's transform commands: the menu's first five, which model transforms cannot run now
// (each provider's server asked once, the real probe against a fake Ollama), a transform run over
// the page's text, the raw or polished text of a history row copied, and the undo command going
// back and forth.
#include "selection/transform_commands.hpp"

#include <map>
#include <set>
#include <stdexcept>

#include "core/json.hpp"
#include "fakes/fake_server.hpp"
#include "fixture.hpp"
#include "llm/ollama.hpp"
#include "selection/undo.hpp"

namespace vorbellix::selection::testing {
namespace {

using Strings = std::vector<std::string>;
using vorbellix::testing::FakeReply;
using vorbellix::testing::FakeServer;

// Without a model argument the transform has no model of its own and depends on the clean-up
// provider and model. The kind is left at its default, which the tests rely on being the model
// kind.
settings::Transform model_transform(std::string id, settings::Stored model = {}) {
  settings::Transform t;
  t.id = id;
  t.name = "T " + id;
  t.system = "Rewrite.";
  t.model = std::move(model);
  return t;
}

// The steps may be empty: the menu and readiness tests only need a transform of this kind, not one
// that changes text.
settings::Transform rules_transform(std::string id, std::vector<settings::Step> steps) {
  settings::Transform t;
  t.id = id;
  t.name = "R " + id;
  t.kind = settings::TransformKind::Rules;
  t.steps = std::move(steps);
  return t;
}

// Holds the stored settings the commands read and a set of provider checks that can be made to
// fail. The readiness table uses recording_svc(), where all three checks write to one list, so
// their order across kinds can be compared; the tests that run transforms, copy or undo use svc()
// as it is.
class TransformCommands : public SelectionFixture {
 public:
  // Replaces the whole list, but reads the settings first so that everything else in them stays.
  void set_transforms(std::vector<settings::Transform> items) {
    auto s = settings();
    s.transforms.items = std::move(items);
    set_settings(s);
  }
  // Sets the pair that transforms without a usable model of their own fall back to.
  void set_clean_up(std::string provider, std::string model) {
    auto s = settings();
    s.polish.provider = std::move(provider);
    s.polish.model = std::move(model);
    set_settings(s);
  }
  // Records every provider check the readiness makes: "resolve p/m", "ready p", "server p".
  Services recording_svc() {
    // Works on a copy with three callbacks replaced. They capture this fixture, so the copy must
    // not outlive it.
    Services c = svc();
    c.models.resolve = [this](std::string_view p, std::string_view m) -> std::optional<std::string> {
      asked_.push_back("resolve " + std::string(p) + "/" + std::string(m));
      // Here a value is the reason for a refusal and nullopt means usable, the reverse of the two
      // yes-or-no checks below.
      if (auto it = unresolved_.find(std::string(p)); it != unresolved_.end()) return it->second;
      return std::nullopt;
    };
    c.models.ready = [this](std::string_view p) {
      asked_.push_back("ready " + std::string(p));
      return !not_ready_.contains(std::string(p));
    };
    c.models.server_answers = [this](std::string_view p) {
      asked_.push_back("server " + std::string(p));
      return !down_.contains(std::string(p));
    };
    return c;
  }

  Strings asked_;
  // Maps a provider to its refusal. Like the two sets below it lists only the exceptions; a
  // provider found in none of them passes every check.
  std::map<std::string, std::string> unresolved_;
  std::set<std::string> not_ready_;
  std::set<std::string> down_;
};

TEST_F(TransformCommands, TheMenuListsTheFirstFiveInStoredOrder) {
  std::vector<settings::Transform> seven;
  for (int i = 1; i <= 7; ++i) seven.push_back(model_transform("t" + std::to_string(i)));
  seven[1].hotkey = "Ctrl+Alt+2";
  // Index 2 is the third entry. Swapping in a rules transform shows that the menu does not leave
  // that kind out.
  seven[2] = rules_transform("t3", {});
  set_transforms(seven);
  // Comparing the compact text pins the key order too, and that a missing hotkey is written as
  // null and not dropped.
  EXPECT_EQ(core::json::compact(menu_transforms(settings())),
            R"([{"id":"t1","name":"T t1","hotkey":null},{"id":"t2","name":"T t2","hotkey":"Ctrl+Alt+2"},)"
            R"({"id":"t3","name":"R t3","hotkey":null},{"id":"t4","name":"T t4","hotkey":null},)"
            R"({"id":"t5","name":"T t5","hotkey":null}])");
  set_transforms({});
  EXPECT_EQ(core::json::compact(menu_transforms(settings())), "[]");
}

// For each model transform the order is: ready, only if it names a provider or model of its own;
// then resolve; then the server, if this call has not asked that provider's server yet.
TEST_F(TransformCommands, ReadinessChoosesEachTransformsModelAndAsksEachServerOnce) {
  struct Row {
    const char* name;
    std::vector<settings::Transform> transforms;
    std::function<void(TransformCommands&)> setup;
    // Maps a transform's id to the reason it cannot run; a transform that can run has no entry.
    Readiness want;
    Strings want_asked;
  };
  // The two fallbacks differ. An empty provider keeps the transform's own model, giving
  // openai/gpt-own, while a provider that is not ready loses its model as well: cli.codex/o4
  // becomes openai/gpt-test. In the last row "b" is still checked for ready and resolve, but takes
  // the server's answer from "a".
  const Row rows[] = {
      {"a rules transform needs no model and is never asked about",
       {rules_transform("shout", {{settings::Step::Case{settings::CaseMode::Upper}}})},
       [](TransformCommands& t) { t.down_ = {"openai"}; }, {}, {}},
      {"without a model of its own it runs on the clean-up choice", {model_transform("a")},
       [](TransformCommands&) {}, {}, {"resolve openai/gpt-test", "server openai"}},
      {"an empty provider stands for the clean-up provider with the transform's own model",
       {model_transform("a", settings::ModelPair{"", "gpt-own"})}, [](TransformCommands&) {}, {},
       {"ready openai", "resolve openai/gpt-own", "server openai"}},
      {"a provider that cannot answer falls back to the clean-up provider and model",
       {model_transform("a", settings::ModelPair{"cli.codex", "o4"})},
       [](TransformCommands& t) { t.not_ready_ = {"cli.codex"}; }, {},
       {"ready cli.codex", "resolve openai/gpt-test", "server openai"}},
      {"a provider that cannot be resolved gives its message and no server question",
       {model_transform("a", settings::ModelPair{"groq", "llama"}), model_transform("b")},
       [](TransformCommands& t) { t.unresolved_ = {{"groq", "Add your Groq key in Settings"}}; },
       {{"a", "Add your Groq key in Settings"}},
       {"ready groq", "resolve groq/llama", "resolve openai/gpt-test", "server openai"}},
      {"two transforms on one stopped server: both reasons from one question",
       {model_transform("a", settings::ModelPair{"ollama", "qwen"}), rules_transform("r", {}),
        model_transform("b", settings::ModelPair{"ollama", "llama3"})},
       [](TransformCommands& t) { t.down_ = {"ollama"}; },
       {{"a", "ollama is not running"}, {"b", "ollama is not running"}},
       {"ready ollama", "resolve ollama/qwen", "server ollama", "ready ollama", "resolve ollama/llama3"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TransformCommands& t = *this;
    // All rows share this one fixture, so the previous row's log and exceptions must go before
    // setup fills in new ones.
    t.asked_.clear();
    t.unresolved_.clear();
    t.not_ready_.clear();
    t.down_.clear();
    r.setup(t);
    set_transforms(r.transforms);
    EXPECT_EQ(transform_readiness(recording_svc()), r.want);
    EXPECT_EQ(t.asked_, r.want_asked);
  }
  EXPECT_EQ(core::json::compact(readiness_json({})), "{}");
}

// The real probe: a stopped Ollama behind a fake server answers 500 to its tag list.
TEST_F(TransformCommands, ReadinessProbesAStoppedOllamaOnce) {
  FakeServer ollama;
  ollama.on("GET", "/api/tags", FakeReply::text("", 500));
  set_clean_up("ollama", "qwen2.5:7b");
  // "a" and "b" reach Ollama by different routes, no model at all and an empty provider, yet must
  // share one probe.
  set_transforms({model_transform("a"), model_transform("b", settings::ModelPair{"", "llama3"}),
                  model_transform("c", settings::ModelPair{"openai", "gpt"})});
  Services c = svc();
  // Lets every provider resolve, so that only the server probe can produce a reason.
  c.models.resolve = [](std::string_view, std::string_view) { return std::optional<std::string>(); };
  // Every provider is pointed at the same fake address. "c" uses openai and must get no reason and
  // cause no request, so the probe may contact the server only for Ollama.
  c.models.server_answers = [&](std::string_view p) { return llm::ollama::is_reachable(p, ollama.url("/api")); };
  EXPECT_EQ(core::json::compact(readiness_json(transform_readiness(c))),
            R"({"a":"ollama is not running","b":"ollama is not running"})");
  EXPECT_EQ(ollama.requests("GET", "/api/tags").size(), 1u);

  // The second call sees the new answer, so a result is shared within one call but not kept for
  // the next. An empty model list still counts as running.
  ollama.on("GET", "/api/tags", FakeReply::json({{"models", nlohmann::json::array()}}));
  EXPECT_EQ(transform_readiness(c), Readiness{});
}

TEST_F(TransformCommands, ApplyingATransformToThePagesText) {
  struct Row {
    const char* name;
    std::string id;
    std::string text;
    Strings answers;
    std::expected<std::string, std::string> want;
    Strings want_asked;  // the transform and the text each model run was given
  };
  // The ideographic space counts as blank too. Trimming is only for that test: the model gets "
  // um hello " whole, and its answer comes back without the old outer spaces.
  const Row rows[] = {
      {"spaces and line breaks", "polish", " \n\t\u3000 ", {"x"}, std::unexpected("there is nothing to transform"), {}},
      {"empty", "polish", "", {"x"}, std::unexpected("there is nothing to transform"), {}},
      {"a rules transform runs its steps without a model", "shout", "make it loud", {}, "MAKE IT LOUD", {}},
      {"a model transform gets the text exactly as sent", "polish", "  um hello ", {"Hello."}, "Hello.",
       {"polish:  um hello "}},
      {"an unknown id runs the first built-in transform", "no-such", "draft", {"Draft."}, "Draft.", {"clean:draft"}},
      {"the model gives nothing usable", "polish", "draft", {}, std::unexpected("the model did not return anything usable"),
       {"polish:draft"}},
  };
  auto s = settings();
  // Switched off so that the check on each request below proves something: the settings sent with
  // it must have clean-up on all the same.
  s.polish.enabled = false;
  // Neither id is "clean", so the row with the unknown id can only get that transform from the
  // built-in ones.
  s.transforms.items = {model_transform("polish"),
                        rules_transform("shout", {{settings::Step::Case{settings::CaseMode::Upper}}})};
  set_settings(s);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    asks_.clear();
    answers_.assign(r.answers.begin(), r.answers.end());
    EXPECT_EQ(apply_transform(svc(), r.id, r.text), r.want);
    Strings asked;
    for (const auto& ask : asks_) {
      asked.push_back(ask.transforms.at(0).id + ":" + ask.text);
      EXPECT_TRUE(ask.settings.polish.enabled) << "a transform asked for by name runs its model";
    }
    EXPECT_EQ(asked, r.want_asked);
  }
  // Covers the failing rows as well: their reasons come back as the return value and not as
  // events.
  EXPECT_TRUE(events().empty()) << "the page shows the answer itself";
}

TEST_F(TransformCommands, CopyingARowsRawOrPolishedText) {
  struct Row {
    const char* name;
    std::function<void(Scene&)> setup;
    std::int64_t id;
    bool polished;
    std::expected<std::string, std::string> want;
  };
  // The rows get ids 1, 2 and 3 in the order they are added. They differ in the polished text:
  // present, absent and present but empty. Only an absent one falls back to the raw text.
  const auto rows_123 = [](Scene& t) {
    t.add_history("2026-12-01T10:00:00Z", "um raw one", std::string("Polished one."));
    t.add_history("2026-12-02T10:00:00Z", "raw two");
    t.add_history("2026-12-03T10:00:00Z", "raw three", std::string(""));
  };
  const Row rows[] = {
      {"the raw text", rows_123, 1, false, "um raw one"},
      {"the polished text", rows_123, 1, true, "Polished one."},
      {"polished asked of a row without one gives the raw text", rows_123, 2, true, "raw two"},
      {"an empty polished text is copied as it is", rows_123, 3, true, ""},
      {"a row that is gone", rows_123, 9, true, std::unexpected("that history row is gone")},
      {"no history store", [](Scene& t) { t.history_off(); }, 1, false, std::unexpected("history is unavailable")},
      {"a poisoned history lock",
       [](Scene& t) {
         t.history_on();
         try {
           // The exception destroys the guard while the stack unwinds, which is what marks the
           // lock as poisoned. Catching it here lets the row go on to the real call.
           auto g = t.history_.lock();
           throw std::runtime_error("a holder died");
         } catch (const std::runtime_error&) {
         }
       },
       1, false, std::unexpected("history lock poisoned")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Scene t;
    // Written before setup so that a failed copy can be told from one that overwrote or emptied
    // the clipboard.
    ASSERT_TRUE(t.fake_->pasteboard().write_text("before"));
    r.setup(t);
    EXPECT_EQ(copy_history_variant(t.svc(), r.id, r.polished), r.want);
    EXPECT_EQ(t.clipboard(), r.want ? *r.want : std::string("before"));
  }
}

TEST_F(TransformCommands, UndoGoesBackAndForthAndCopiesWhenTheSelectionDiffers) {
  EXPECT_EQ(undo_ai_edit_command(svc()), std::unexpected(std::string("there is no AI edit to undo")));
  **last_ai_edit_.lock() = inject::LastAiEdit{"teh plan", "The plan.", true};
  field_text("The plan.", 0, 9);
  EXPECT_EQ(undo_ai_edit_command(svc()), "teh plan");
  EXPECT_EQ(field_->value, "teh plan");
  // The second press needs the restored text selected: "teh plan" has 8 characters where "The
  // plan." had 9.
  field_->select(0, 8);
  EXPECT_EQ(undo_ai_edit_command(svc()), "The plan.");
  EXPECT_EQ(field_->value, "The plan.");
  EXPECT_TRUE(last_ai_edit()->applied);

  field_text("something else", 0, 4);
  // The return value is the same as for a replacement in place; only the field and the clipboard
  // show that the text was copied.
  EXPECT_EQ(undo_ai_edit_command(svc()), "teh plan");
  EXPECT_EQ(field_->value, "something else");
  EXPECT_EQ(clipboard(), "teh plan");
  EXPECT_FALSE(last_ai_edit()->applied) << "flipped all the same";
}

}  // namespace
}  // namespace vorbellix::selection::testing
