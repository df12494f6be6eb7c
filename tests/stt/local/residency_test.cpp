#include "stt/local/residency.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "stt/local/memory_pressure.hpp"

namespace vorbellix::stt::local {
namespace {

using namespace std::chrono_literals;

class FakeEngine final : public LocalEngine, public SessionState {
 public:
  FakeEngine(Family f, bool busy) : family_(f), busy_(busy) {}
  Family family() const override { return family_; }
  void unload() override { loaded_ = false; }
  bool session_busy() const override { return busy_; }
  bool session_loaded() const override { return loaded_; }
  bool try_unload() override {
    if (busy_) return false;
    loaded_ = false;
    return true;
  }
  bool loaded_ = true;

 private:
  Family family_;
  bool busy_;
};

struct Resident {
  Family family;
  std::optional<std::chrono::seconds> idle;  // none: no use recorded
  bool busy = false;
};

// Installs engines in the process-wide caches under a manual clock and empties them afterwards.
class Residency : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<core::ManualClock>();
    clock_->advance(24h);
    core::set_clock(clock_);
    reset();
  }
  void TearDown() override {
    reset();
    core::set_clock(std::make_shared<core::SystemClock>());
  }
  static void reset() {
    for (const Family f : kFamilies) **family_cache(f).lock() = nullptr;
    *engine_cache().lock_ignoring_poison() = EngineCache{};
  }
  std::vector<std::shared_ptr<FakeEngine>> install(const std::vector<Resident>& residents, std::uint8_t tier,
                                                   std::uint8_t primary) {
    std::vector<std::shared_ptr<FakeEngine>> out;
    auto cache = engine_cache().lock_ignoring_poison();
    cache->tier = tier;
    cache->primary = primary;
    for (const Resident& r : residents) {
      auto e = std::make_shared<FakeEngine>(r.family, r.busy);
      **family_cache(r.family).lock() = e;
      if (r.idle) cache->last_use[static_cast<std::size_t>(r.family)] = clock_->steady() - *r.idle;
      out.push_back(e);
    }
    return out;
  }
  std::shared_ptr<core::ManualClock> clock_;
};

constexpr std::uint8_t kTier = 1;
constexpr std::uint8_t kWhisper = 0;
constexpr std::uint8_t kParakeet = 1;

TEST_F(Residency, PressureUnloadsWhatTheLevelAllows) {
  struct Case {
    const char* name;
    bool critical;
    std::uint8_t tier;
    std::uint8_t primary;
    std::vector<Resident> residents;
    std::vector<bool> loaded_after;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"warn keeps an engine idle for 599 s", false, kTier, kNoFamily, {{Family::Whisper, 599s}}, {true}, {}},
      {"warn unloads an engine idle for 600 s", false, kTier, kNoFamily, {{Family::Whisper, 600s}}, {false},
       {"residency: Whisper unloaded (memory pressure; idle 600 s)"}},
      {"warn keeps the primary family's engine", false, kTier, kWhisper, {{Family::Whisper, 3600s}}, {true}, {}},
      {"warn keeps an engine that is transcribing", false, kTier, kNoFamily, {{Family::Qwen, 3600s, true}},
       {true}, {}},
      {"critical unloads every idle engine but the primary", true, kTier, kParakeet,
       {{Family::Whisper, 5s}, {Family::Parakeet, 5s}, {Family::Qwen, 1200s}}, {false, true, false},
       {"residency: Whisper unloaded (critical memory pressure; idle 5 s)",
        "residency: Qwen3-ASR unloaded (critical memory pressure; idle 1200 s)"}},
      {"critical keeps an engine that is transcribing", true, kTier, kNoFamily, {{Family::Parakeet, 5s, true}},
       {true}, {}},
      {"critical counts an engine without a recorded use as idle 0", true, kTier, kNoFamily,
       {{Family::Qwen, std::nullopt}}, {false}, {"residency: Qwen3-ASR unloaded (critical memory pressure; idle 0 s)"}},
      {"no tier yet unloads nothing", true, kNoTier, kNoFamily, {{Family::Whisper, 3600s}}, {true}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto engines = install(c.residents, c.tier, c.primary);
    core::log::Capture cap;
    relieve_memory_pressure(c.critical);
    for (std::size_t i = 0; i < engines.size(); ++i) EXPECT_EQ(engines[i]->loaded_, c.loaded_after[i]) << i;
    std::vector<std::string> lines;
    for (const auto& r : cap.of("vorbellix_lib::stt::local")) lines.push_back(r.message);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(engine_cache().lock_ignoring_poison()->last_pressure, clock_->steady());
  }
}

TEST_F(Residency, AnUnloadedEngineIsNotListedAgain) {
  auto engines = install({{Family::Whisper, 700s}}, kTier, kNoFamily);
  relieve_memory_pressure(false);
  core::log::Capture cap;
  relieve_memory_pressure(false);
  EXPECT_TRUE(cap.records().empty());
  EXPECT_TRUE(list_loaded_engines(kNoFamily).empty());
}

TEST_F(Residency, ListingLeavesOutTheSkippedFamilyAndRecordsAMissingUse) {
  install({{Family::Whisper, 30s}, {Family::Parakeet, std::nullopt}, {Family::Qwen, 10s}}, kTier, kNoFamily);
  const auto listed = list_loaded_engines(kWhisper);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].family, Family::Parakeet);
  EXPECT_EQ(listed[0].idle, 0s);
  EXPECT_EQ(listed[1].family, Family::Qwen);
  EXPECT_EQ(listed[1].idle, 10s);
  EXPECT_EQ(engine_cache().lock_ignoring_poison()->last_use[1], clock_->steady());
}

}  // namespace
}  // namespace vorbellix::stt::local
