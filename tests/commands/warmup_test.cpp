/*
 * Runs the launch warm-up and the residency keeper over fake engines that count their loads and
 * unloads. The warm-up tests follow one call from the settings and the files on disk to the engine
 * in the slot, the primary family and the memory tier. The keeper tests start from such rules and
 * check which engines a pass unloads or loads again. Time comes from a manual clock, so idle
 * periods of a day pass at once and limits can be tested to the second.
 */
#include "commands/warmup.hpp"

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "fakes/fake_local_engine.hpp"
#include "stt/installed_models.hpp"
#include "stt/local/model_engines.hpp"

namespace vorbellix::commands {
namespace {

namespace reg = models::registry;
using stt::local::Family;
using stt::local::ResidencyTier;
using vorbellix::testing::FakeLocalEngine;
using State = stt::local::SlotState;
using namespace std::chrono_literals;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// The launch warm-up over fake engines: each engine it builds is recorded, and the text model and
// clean-up requests are recorded instead of sent.
class LaunchWarmup : public stt::testing::InstalledModels {
 protected:
  void SetUp() override {
    edit([](settings::Settings& s) { s.stt.active_provider = "local.whisper"; });
  }
  void TearDown() override { InstalledModels::TearDown(); }
  // The callbacks read memory, load_error, text_error and substitutions from the fixture when they
  // are called, so a test can change these between warm-ups. The empty plan_auto_route means no
  // routing by language, which leaves the warm-up to work on the slot.
  WarmupServices services() {
    return WarmupServices{
        .settings = tree,
        .speech = speech,
        .engine = engine,
        .gate = gate,
        .clock = *clock,
        .recent_languages = [] { return std::vector<std::string>{}; },
        .language_hint = [] { return std::optional<std::string>{}; },
        .memory_bytes = [this] { return memory; },
        .plan_auto_route = {},
        .make_engine = [this](const reg::CatalogModel& m) -> std::shared_ptr<stt::local::LocalEngine> {
          // The id is recorded before the engine is made, so built shows which model was chosen
          // and how often.
          built.push_back(std::string(m.id));
          // The engine starts out empty, so loads counts exactly what the warm-up does. value()
          // throws for a model without a speech family, so choosing a text model would fail the
          // test here.
          auto e = std::make_shared<FakeLocalEngine>(stt::local::family_of(m).value(), reg::model_path(m), State::Empty);
          // Copied into the engine as it is built, so a test has to set load_error before it calls
          // warm().
          e->load_error = load_error;
          fakes.push_back(e);
          return e;
        },
        .effective_settings = [this](const settings::Settings& s) { return pipeline::EffectiveSettings{s, substitutions}; },
        .ensure_text_model = [this](const std::string& id) -> std::expected<void, std::string> {
          // Recorded before the error is returned, so a failed request is seen as well.
          text_models.push_back(id);
          return text_error ? std::expected<void, std::string>(std::unexpected(*text_error))
                            : std::expected<void, std::string>();
        },
        .warm_cleanup = [this](const settings::Settings& s) { cleanups.push_back(s.polish.provider); },
    };
  }
  void warm() {
    auto svc = services();
    warm_local_model_at_launch(svc);
  }
  // The guard is a temporary that lives until the end of the statement, so the change is made
  // while the lock is held.
  void edit(const std::function<void(settings::Settings&)>& change) { change(**tree.lock()); }
  // Returns a copy, so the lock is free again before the test compares anything.
  stt::local::Residency residency() { return *speech.local->residency.lock_ignoring_poison(); }

  // Stands still unless a test moves it, which is why the log line below can expect exactly 0 ms.
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  core::Guarded<settings::Settings> tree{"settings", settings::default_settings()};
  core::Guarded<std::optional<stt::local::SpeechEngineSlot>> engine{"engine"};
  pipeline::WarmupGate gate;
  // 16 GiB falls in the Mid tier, so tests that do not set the memory run with ordinary rules.
  std::optional<std::uint64_t> memory = 16 * kGiB;
  std::optional<stt::SttError> load_error;
  std::optional<std::string> text_error;
  std::vector<pipeline::ModelSubstitution> substitutions;
  std::vector<std::string> built, text_models, cleanups;
  std::vector<std::shared_ptr<FakeLocalEngine>> fakes;
};

TEST_F(LaunchWarmup, TheChosenSpeechModelOrTheFirstDownloadedOneIsLoadedIntoTheSlot) {
  struct Row {
    const char* name;
    const char* active_model;
    std::vector<const char*> installed;
    std::optional<std::string> built;
  };
  // Neither lang-id-voxlingua107-ecapa nor qwen2.5-3b-instruct counts as a speech model: the last
  // row has both on disk and builds nothing. In the second and third rows the saved choice cannot
  // be used, and the one speech model on disk takes its place.
  const Row rows[] = {
      {"the chosen model", "parakeet-tdt-0.6b-v3", {"whisper-base", "parakeet-tdt-0.6b-v3"}, "parakeet-tdt-0.6b-v3"},
      {"a chosen model not on disk gives way", "whisper-large-v3-turbo", {"lang-id-voxlingua107-ecapa", "parakeet-ultra"},
       "parakeet-ultra"},
      {"a chosen text model gives way", "qwen2.5-3b-instruct", {"qwen2.5-3b-instruct", "whisper-small"}, "whisper-small"},
      {"no speech model at all", "whisper-base", {"lang-id-voxlingua107-ecapa", "qwen2.5-3b-instruct"}, std::nullopt},
  };
  for (const auto& row : rows) {
    // The rows share one fixture, so the files, the slot and the records are all cleared first. A
    // model left from an earlier row could be picked as the replacement, and an engine left in the
    // slot would be warmed in place of a new one.
    std::filesystem::remove_all(reg::models_root());
    for (const char* id : row.installed) install(id);
    edit([&](settings::Settings& s) {
      s.stt.active_provider = "local.whisper";
      s.stt.active_model = row.active_model;
    });
    **engine.lock() = std::nullopt;
    built.clear();
    fakes.clear();
    core::log::Capture logs;
    warm();
    // The gate has to read 0 again when the call returns, also when no model was found. Other
    // tests check the same after a failed load and after routing.
    EXPECT_EQ(gate.state, 0) << row.name;
    if (!row.built) {
      EXPECT_TRUE(built.empty()) << row.name;
      EXPECT_FALSE(**engine.lock()) << row.name;
      continue;
    }
    ASSERT_EQ(built, std::vector<std::string>{*row.built}) << row.name;
    ASSERT_TRUE(**engine.lock()) << row.name;
    // Both sides are pointers, so this shows that the slot holds the very engine that was built,
    // and the next line that it was loaded once.
    EXPECT_EQ((**engine.lock())->engine, fakes.front()) << row.name;
    EXPECT_EQ(fakes.front()->loads, 1) << row.name;
    const std::string family(stt::local::family_name(fakes.front()->family()));
    EXPECT_TRUE(logs.contains(core::log::Level::Info, family + " warmed at launch in 0 ms")) << row.name;
    EXPECT_EQ(residency().primary, fakes.front()->family()) << row.name;
  }
}

TEST_F(LaunchWarmup, AnEngineInTheSlotIsWarmedAsItIs) {
  install("whisper-base");
  // The engine is a Qwen one although the settings name local.whisper and whisper-base is on disk.
  // An engine already in the slot goes before both, and its family becomes the primary.
  auto in_slot = std::make_shared<FakeLocalEngine>(Family::Qwen, "q.gguf", State::Empty);
  **engine.lock() = stt::local::SpeechEngineSlot{in_slot};
  warm();
  EXPECT_TRUE(built.empty());
  EXPECT_EQ(in_slot->loads, 1);
  EXPECT_EQ(residency().primary, Family::Qwen);
}

TEST_F(LaunchWarmup, AFailedLoadIsLoggedAndTheEngineStays) {
  install("whisper-base");
  load_error = stt::SttError::model_missing("tiny.bin");
  core::log::Capture logs;
  warm();
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "model not warmed at launch: " + load_error->message()));
  // The unloaded engine stays in the slot, and the failure shows up as an Info line only.
  ASSERT_TRUE(**engine.lock());
  EXPECT_EQ(gate.state, 0);
}

TEST_F(LaunchWarmup, TheMemoryTierComesFromTheInstalledMemory) {
  install("whisper-base");
  struct Row {
    const char* name;
    std::optional<std::uint64_t> bytes;
    ResidencyTier tier;
  };
  // The table places the edge of Low at 12 GiB, with one byte less still Low, and lets High begin
  // at exactly 24 GiB. An unknown size and a size of 0 both give Mid, so a failed reading is not
  // mistaken for a small machine.
  const Row rows[] = {
      {"8 GiB", 8 * kGiB, ResidencyTier::Low},
      {"just under 12 GiB", 12 * kGiB - 1, ResidencyTier::Low},
      {"16 GiB", 16 * kGiB, ResidencyTier::Mid},
      {"exactly 24 GiB", 24 * kGiB, ResidencyTier::High},
      {"unknown", std::nullopt, ResidencyTier::Mid},
      {"read as 0", 0, ResidencyTier::Mid},
  };
  for (const auto& row : rows) {
    **engine.lock() = std::nullopt;
    // Read again by the callback on each warm-up, so the new value takes effect without rebuilding
    // the fixture.
    memory = row.bytes;
    warm();
    EXPECT_EQ(residency().tier, row.tier) << row.name;
  }
}

TEST_F(LaunchWarmup, TheTextModelAndTheCleanUpAreWarmedAsTheSettingsSay) {
  struct Row {
    const char* name;
    bool enabled;
    const char* provider;
    std::vector<std::string> text_models;
  };
  // Only the request for the text model depends on these settings: it needs clean-up to be on and
  // the provider to be local.llama. The clean-up request goes out in each row, even with clean-up
  // off.
  const Row rows[] = {
      {"the local text model", true, "local.llama", {"gemma-4-e4b-it"}},
      {"clean-up off", false, "local.llama", {}},
      {"another provider", true, "ollama", {}},
  };
  for (const auto& row : rows) {
    edit([&](settings::Settings& s) {
      s.polish.enabled = row.enabled;
      s.polish.provider = row.provider;
      s.polish.model = "gemma-4-e4b-it";
    });
    text_models.clear();
    cleanups.clear();
    warm();
    EXPECT_EQ(text_models, row.text_models) << row.name;
    EXPECT_EQ(cleanups, std::vector<std::string>{row.provider}) << row.name;
  }
  text_error = "no local model is downloaded — pick one in Settings → AI";
  // A replaced model is announced in the log together with the note that the saved choice is kept.
  // The failed text model is logged separately, and neither message keeps the other from
  // appearing.
  substitutions = {pipeline::ModelSubstitution{"Gemma 4 E4B", "Qwen2.5 3B Instruct", pipeline::ModelSubstitution::Kind::Cleanup,
                                               pipeline::FallbackReason::NotDownloaded}};
  // The default clean-up settings also ask for the local text model, otherwise text_error would
  // never be returned and its log line would be missing.
  edit([](settings::Settings& s) { s.polish = settings::Polish{}; });
  core::log::Capture logs;
  warm();
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "local text model not warmed at launch: " + *text_error));
  EXPECT_TRUE(logs.contains(core::log::Level::Info,
                            pipeline::fallback_notice(substitutions.front()) + " — the saved choice is kept"));
}

TEST_F(LaunchWarmup, WithoutAStandInTheTextModelIsAskedOfTheDoorGiven) {
  install("gemma-4-e4b-it");
  edit([](settings::Settings& s) {
    s.polish.enabled = true;
    s.polish.provider = "local.llama";
    s.polish.model = "gemma-4-e4b-it";
  });
  std::vector<std::filesystem::path> loads;
  // Only load requests are recorded, by path, so the test can tell that exactly one model was
  // asked for and which file it was.
  auto door = std::make_shared<llm::local::ModelDoor>([&loads](llm::local::Request r) -> std::optional<llm::local::Request> {
    if (const auto* load = std::get_if<llm::local::LoadRequest>(&r)) loads.push_back(load->path);
    return std::nullopt;
  });
  auto svc = services();
  // With this callback empty the request goes to the door in local_model instead.
  svc.ensure_text_model = {};
  svc.local_model = door;
  warm_local_model_at_launch(svc);
  const auto file = reg::model_path(*reg::find_model("gemma-4-e4b-it"));
  EXPECT_EQ(loads, std::vector<std::filesystem::path>{file});
  // The door also remembers the path it was last asked for, which must be the same file.
  EXPECT_EQ(**door->requested().lock(), file);
}

TEST_F(LaunchWarmup, RoutingByLanguageLeavesTheSlotAlone) {
  install("whisper-base");
  auto in_slot = std::make_shared<FakeLocalEngine>(Family::Whisper, "w.bin", State::Empty);
  **engine.lock() = stt::local::SpeechEngineSlot{in_slot};
  auto svc = services();
  int planned = 0;
  // Returning a plan is what switches the warm-up to routing. The empty slot callback of the other
  // tests would have led to the engine in the slot being loaded, as
  // AnEngineInTheSlotIsWarmedAsItIs shows.
  svc.plan_auto_route = [&](const settings::Settings&, const std::vector<std::string>&, const std::optional<std::string>&) {
    ++planned;
    stt::ModelPlan plan;
    plan.languages = {"en"};
    plan.local_engines = speech.local;
    return std::optional<stt::ModelPlan>(plan);
  };
  warm_local_model_at_launch(svc);
  EXPECT_EQ(planned, 1);
  EXPECT_TRUE(built.empty());
  // The engine in the slot belongs to the choice of a single model, so with routing on it is
  // neither loaded nor replaced.
  EXPECT_EQ(in_slot->loads, 0);
  EXPECT_EQ(gate.state, 0);
}

// The residency keeper's pass over fake engines in the cache slots, on a manual clock.
class ResidencyKeeper : public ::testing::Test {
 protected:
  // The engines record their last use, and count their idle time, on the test's clock.
  void SetUp() override { clock->advance(std::chrono::hours(2)); }

  // Replaces whatever engine the family had and marks it as used now. Its idle time therefore
  // starts at this call, and its load and unload counts start at 0.
  std::shared_ptr<FakeLocalEngine> put(Family family, State state) {
    auto e = std::make_shared<FakeLocalEngine>(family, std::string(stt::local::family_name(family)) + ".bin", state);
    **engines.cache.slot(family).lock() = e;
    stt::local::record_use(engines, family);
    return e;
  }
  // Sets the three rules together under one lock and leaves last_pressure alone.
  void rules(std::optional<ResidencyTier> tier, std::optional<Family> primary, std::shared_ptr<FakeLocalEngine> resident) {
    auto g = engines.residency.lock_ignoring_poison();
    g->tier = tier;
    g->primary = primary;
    g->resident = std::move(resident);
  }

  // Has to stay above engines, because members are initialised in the order they are declared and
  // engines is built from the clock.
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  stt::local::LocalEngines engines{clock};
};

TEST_F(ResidencyKeeper, IdleEnginesOtherThanThePrimaryAreUnloaded) {
  struct Row {
    const char* name;
    std::optional<ResidencyTier> tier;
    std::optional<Family> primary;
    State other_state;
    std::chrono::seconds idle;
    bool other_unloaded;
  };
  // The idle limits are 600 s for Low and Mid and 86,400 s, which is 24 hours, for High. Reaching
  // the limit is enough: 600 s unloads and 599 s does not. A busy engine stays however long it has
  // been idle, and without a tier the pass unloads nothing.
  const Row rows[] = {
      {"Mid at the limit", ResidencyTier::Mid, Family::Whisper, State::Loaded, 600s, true},
      {"Mid a second short", ResidencyTier::Mid, Family::Whisper, State::Loaded, 599s, false},
      {"Low", ResidencyTier::Low, Family::Whisper, State::Loaded, 600s, true},
      {"High keeps a day", ResidencyTier::High, Family::Whisper, State::Loaded, 86'399s, false},
      {"High after a day", ResidencyTier::High, Family::Whisper, State::Loaded, 86'400s, true},
      {"a busy engine is never unloaded", ResidencyTier::Mid, Family::Whisper, State::Busy, 100'000s, false},
      {"no rules yet", std::nullopt, Family::Whisper, State::Loaded, 100'000s, false},
  };
  for (const auto& row : rows) {
    auto primary = put(Family::Whisper, State::Loaded);
    auto other = put(Family::Parakeet, row.other_state);
    rules(row.tier, row.primary, primary);
    // The primary becomes just as idle as the other engine, so its unload count of 0 shows that it
    // is spared for being the primary and not for recent use.
    clock->advance(row.idle);
    core::log::Capture logs;
    residency_pass(engines, *clock);
    EXPECT_EQ(primary->unloads, 0) << row.name;
    EXPECT_EQ(other->unloads, row.other_unloaded ? 1 : 0) << row.name;
    if (row.other_unloaded) {
      EXPECT_TRUE(logs.contains(core::log::Level::Info,
                                "residency: Parakeet unloaded (idle; idle " + std::to_string(row.idle.count()) + " s)"))
          << row.name;
    }
    EXPECT_EQ(primary->loads, 0) << row.name;  // a loaded primary is never loaded again
  }
}

TEST_F(ResidencyKeeper, WithoutAPrimaryEveryIdleFamilyGoes) {
  auto whisper = put(Family::Whisper, State::Loaded);
  auto qwen = put(Family::Qwen, State::Loaded);
  // With no primary named there is no family to spare, so Whisper goes as well. 601 s is just past
  // the Mid limit.
  rules(ResidencyTier::Mid, std::nullopt, nullptr);
  clock->advance(601s);
  residency_pass(engines, *clock);
  EXPECT_EQ(whisper->unloads, 1);
  EXPECT_EQ(qwen->unloads, 1);
}

TEST_F(ResidencyKeeper, ThePrimaryLoadsAgainWhenThereIsRoomAndMemoryIsCalm) {
  struct Row {
    const char* name;
    ResidencyTier tier;
    int others_busy;  // other families loaded (busy, so they stay)
    std::optional<std::chrono::seconds> pressure_ago;
    bool loads;
  };
  // How many other families may be loaded depends on the tier: none for Low, one for Mid, and High
  // still loads beside two. Memory pressure holds the load back for 600 s, and at exactly 600 s it
  // is allowed again.
  const Row rows[] = {
      {"Mid with nothing loaded", ResidencyTier::Mid, 0, std::nullopt, true},
      {"Mid with one other loaded", ResidencyTier::Mid, 1, std::nullopt, true},
      {"Mid with two others loaded", ResidencyTier::Mid, 2, std::nullopt, false},
      {"Low only with nothing loaded", ResidencyTier::Low, 1, std::nullopt, false},
      {"Low with nothing loaded", ResidencyTier::Low, 0, std::nullopt, true},
      {"High with two others loaded", ResidencyTier::High, 2, std::nullopt, true},
      {"pressure 599 s ago", ResidencyTier::Mid, 0, 599s, false},
      {"pressure 600 s ago", ResidencyTier::Mid, 0, 600s, true},
  };
  for (const auto& row : rows) {
    // A new set for each row, so that neither the engines nor the pressure time of one row carry
    // over into the next.
    stt::local::LocalEngines fresh{clock};
    auto& e = fresh;
    auto primary = std::make_shared<FakeLocalEngine>(Family::Whisper, "w.bin", State::Empty);
    **e.cache.slot(Family::Whisper).lock() = primary;
    const Family others[] = {Family::Parakeet, Family::Qwen};
    // At most two, the length of others. They are busy so that the pass cannot unload them and
    // make the room that the row says is missing.
    for (int i = 0; i < row.others_busy; ++i)
      **e.cache.slot(others[i]).lock() = std::make_shared<FakeLocalEngine>(others[i], "o.bin", State::Busy);
    {
      // The inner block ends the lock before the pass starts to work with the same rules.
      auto g = e.residency.lock_ignoring_poison();
      g->tier = row.tier;
      g->primary = Family::Whisper;
      g->resident = primary;
      if (row.pressure_ago) g->last_pressure = clock->steady() - *row.pressure_ago;
    }
    core::log::Capture logs;
    residency_pass(e, *clock);
    EXPECT_EQ(primary->loads, row.loads ? 1 : 0) << row.name;
    EXPECT_EQ(logs.contains(core::log::Level::Info, "residency: Whisper loads again as primary"), row.loads) << row.name;
  }
}

TEST_F(ResidencyKeeper, APrimaryThatFailsToLoadIsLogged) {
  auto primary = std::make_shared<FakeLocalEngine>(Family::Parakeet, "p.bin", State::Empty);
  primary->load_error = stt::SttError::provider("no model file");
  **engines.cache.slot(Family::Parakeet).lock() = primary;
  // The High tier and the absence of pressure leave no other reason to skip the load, so the pass
  // really tries it and meets the error.
  rules(ResidencyTier::High, Family::Parakeet, primary);
  core::log::Capture logs;
  residency_pass(engines, *clock);
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "residency: the primary did not load: " + primary->load_error->message()));
}

TEST_F(ResidencyKeeper, TheKeeperRunsAPassEachPeriodUntilItIsStopped) {
  auto shared = std::make_shared<stt::local::LocalEngines>(clock);
  auto other = std::make_shared<FakeLocalEngine>(Family::Qwen, "q.bin", State::Loaded);
  **shared->cache.slot(Family::Qwen).lock() = other;
  stt::local::record_use(*shared, Family::Qwen);
  {
    auto g = shared->residency.lock_ignoring_poison();
    g->tier = ResidencyTier::Mid;
    // No Whisper engine is put in its slot, so Qwen is the only engine the passes can act on.
    g->primary = Family::Whisper;
  }
  std::vector<std::chrono::seconds> slept;
  // The callback stands for the wait between passes, and its answer says whether to go on. It
  // moves the clock by the 60 s asked for, answers true ten times and false on the eleventh call,
  // which ends the loop. That gives eleven waits but ten passes, and by the tenth the engine has
  // been idle for 10 × 60 = 600 s, the Mid limit.
  keep_speech_model_resident(shared, [&](std::chrono::seconds d) {
    slept.push_back(d);
    clock->advance(d);
    return slept.size() <= 10;
  }, *clock);
  EXPECT_EQ(slept, std::vector<std::chrono::seconds>(11, 60s));
  EXPECT_EQ(other->unloads, 1);  // after ten passes, 600 s idle
}

}  // namespace
}  // namespace vorbellix::commands
