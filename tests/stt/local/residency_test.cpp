/*
 * Pins down which cached engines are unloaded when another one is about to load or when memory
 * runs short, and how times of use are recorded and listed. Fake engines are placed in the family
 * slots with chosen ages, one function is called, and then engine states, captured log lines and
 * the residency record are compared. Slots, tier, primary and use times all live in the shared
 * engines_ object, so tests that loop over cases build a new one each time. Times are compared
 * exactly, which relies on clock_ standing still between calls to advance.
 */
#include "stt/local/residency.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "fakes/fake_local_engine.hpp"
#include "fakes/local_engine_state.hpp"
#include "stt/local/memory_pressure.hpp"

namespace vorbellix::stt::local {
namespace {

using namespace std::chrono_literals;
using testing::FakeLocalEngine;
using State = SlotState;

// Captured records are filtered by this target, so log lines from elsewhere cannot upset the exact
// comparisons.
constexpr std::string_view kTarget = "vorbellix_lib::stt::local";

// One engine to install. The state defaults to Loaded, so {P, 100s} is a loaded engine last used
// 100 s ago, and only other states are spelled out.
struct Resident {
  Family family;
  std::optional<std::chrono::seconds> idle;  // none: no use recorded
  State state = State::Loaded;
};

// Installs engines in the process-wide caches.
class Residency : public testing::LocalEngineState {
 protected:
  // Returns the fakes in the order of the residents, so index i of the result matches index i of a
  // case's expected states. A list may name each family only once: a second engine would replace
  // the first in its slot and leave two entries in last_use.
  std::vector<std::shared_ptr<FakeLocalEngine>> install(const std::vector<Resident>& residents,
                                                        std::optional<ResidencyTier> tier,
                                                        std::optional<Family> primary) {
    std::vector<std::shared_ptr<FakeLocalEngine>> out;
    // Held for the whole set-up, with the slot locks taken inside it, and released on return,
    // before the test calls the function it checks.
    auto g = engines_->residency.lock_ignoring_poison();
    g->tier = tier;
    g->primary = primary;
    for (const Resident& r : residents) {
      auto e = std::make_shared<FakeLocalEngine>(r.family, "model", r.state);
      **engines_->cache.slot(r.family).lock() = e;
      // An age becomes a point in time: 100 s idle is stored as now minus 100 s. Without an age no
      // entry is made, which is a different case from an age of 0 s.
      if (r.idle) g->last_use.emplace_back(r.family, clock_->steady() - *r.idle);
      out.push_back(e);
    }
    return out;
  }
  // Keeps only the message text, so the tests check wording and order but not the level.
  static std::vector<std::string> lines(const core::log::Capture& cap) {
    std::vector<std::string> out;
    for (const auto& r : cap.of(kTarget)) out.push_back(r.message);
    return out;
  }
};

// The tier decides how much may stay beside the engine that loads. With Whisper loading at Mid,
// Parakeet idle 100 s and Qwen idle 50 s, one of the two has to go, and it is Parakeet; if only
// one other engine is loaded, it stays. Low clears other idle engines, even the primary one, while
// High or no tier clears none. Busy engines are left alone, even if that leaves three loaded.
TEST_F(Residency, MakingRoomKeepsWhatTheTierAllows) {
  struct Case {
    const char* name;
    std::optional<ResidencyTier> tier;
    std::optional<Family> primary;
    std::vector<Resident> residents;  // the first one is about to load
    std::vector<State> after;
    std::vector<std::string> lines;
  };
  const auto W = Family::Whisper;
  const auto P = Family::Parakeet;
  const auto Q = Family::Qwen;
  const std::vector<Case> cases = {
      {"mid, no primary: the longer idle of two loaded engines goes",
       ResidencyTier::Mid, std::nullopt,
       {{W, 5s, State::Empty}, {P, 100s}, {Q, 50s}},
       {State::Empty, State::Empty, State::Loaded},
       {"residency: Parakeet unloaded (room for Whisper; idle 100 s)"}},
      {"mid, primary Parakeet and Qwen3-ASR busy: nothing goes, three end up loaded",
       ResidencyTier::Mid, P,
       {{W, 5s, State::Empty}, {P, 900s}, {Q, 10s, State::Busy}},
       {State::Empty, State::Loaded, State::Busy},
       {}},
      {"mid, primary kept although idle longer",
       ResidencyTier::Mid, P,
       {{W, 5s, State::Empty}, {P, 900s}, {Q, 10s}},
       {State::Empty, State::Loaded, State::Empty},
       {"residency: Qwen3-ASR unloaded (room for Whisper; idle 10 s)"}},
      {"mid, one other engine loaded may stay",
       ResidencyTier::Mid, std::nullopt,
       {{Q, 5s, State::Empty}, {W, 600s}},
       {State::Empty, State::Loaded},
       {}},
      {"low: loading Qwen3-ASR unloads the idle primary Whisper",
       ResidencyTier::Low, W,
       {{Q, 1s, State::Empty}, {W, 30s}},
       {State::Empty, State::Empty},
       {"residency: Whisper unloaded (room for Qwen3-ASR; idle 30 s)"}},
      {"low: every idle engine goes, other families before the primary",
       ResidencyTier::Low, W,
       {{Q, 1s, State::Empty}, {W, 300s}, {P, 20s}},
       {State::Empty, State::Empty, State::Empty},
       {"residency: Whisper unloaded (room for Qwen3-ASR; idle 300 s)",
        "residency: Parakeet unloaded (room for Qwen3-ASR; idle 20 s)"}},
      {"low: a busy engine stays",
       ResidencyTier::Low, std::nullopt,
       {{P, 1s, State::Empty}, {W, 300s, State::Busy}},
       {State::Empty, State::Busy},
       {}},
      {"high: nothing ever goes",
       ResidencyTier::High, std::nullopt,
       {{W, 1s, State::Empty}, {P, 3000s}, {Q, 3000s}},
       {State::Empty, State::Loaded, State::Loaded},
       {}},
      {"no tier: nothing goes",
       std::nullopt, std::nullopt,
       {{W, 1s, State::Empty}, {P, 3000s}, {Q, 3000s}},
       {State::Empty, State::Loaded, State::Loaded},
       {}},
      {"an engine already loaded needs no room",
       ResidencyTier::Low, std::nullopt,
       {{W, 1s, State::Loaded}, {P, 3000s}},
       {State::Loaded, State::Loaded},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set of slots and an empty last_use for each case; otherwise the entries of earlier
    // cases would stay in front and the check on front() below would read an old one.
    engines_ = std::make_shared<LocalEngines>(clock_);
    auto engines = install(c.residents, c.tier, c.primary);
    core::log::Capture cap;
    // The loading engine has to be the very object in its family's slot, which engines[0] is. A
    // value from outside the cache is treated differently, as the next test shows.
    make_room(*engines_, engines[0]->family(), *engines[0]);
    for (std::size_t i = 0; i < engines.size(); ++i) EXPECT_EQ(engines[i]->state, c.after[i]) << i;
    EXPECT_EQ(lines(cap), c.lines);
    const auto g = engines_->residency.lock_ignoring_poison();
    // front() belongs to the loading family because install appends in list order and the first
    // resident of every case has an age. Its entry must have moved from, say, 5 s ago to now, even
    // in the cases where nothing is unloaded.
    EXPECT_EQ(g->last_use.front().second, clock_->steady()) << "the use of the loading family is recorded";
  }
}

// Low would unload both idle engines if Whisper were loading from its slot. Here the slot does not
// hold one_off, so the call must change nothing: no unloading, no log line and no new entry in
// last_use.
TEST_F(Residency, AValueOutsideTheCacheIsNeverSubjectToMakingRoom) {
  auto cached = install({{Family::Parakeet, 100s}, {Family::Qwen, 200s}}, ResidencyTier::Low, std::nullopt);
  FakeLocalEngine one_off(Family::Whisper, "model", State::Empty);
  core::log::Capture cap;
  make_room(*engines_, Family::Whisper, one_off);
  EXPECT_EQ(cached[0]->state, State::Loaded);
  EXPECT_EQ(cached[1]->state, State::Loaded);
  EXPECT_TRUE(cap.records().empty());
  EXPECT_EQ(engines_->residency.lock_ignoring_poison()->last_use.size(), 2u) << "no use recorded for Whisper";
}

// The steps share one engines_, so each is judged against the one before. The second repeats the
// first and logs nothing; the third only drops the primary, and that is enough for a line.
TEST_F(Residency, SettingTheTierLogsOnlyChanges) {
  struct Step {
    ResidencyTier tier;
    std::optional<Family> primary;
    std::vector<std::string> lines;
  };
  const std::vector<Step> steps = {
      {ResidencyTier::Mid, Family::Whisper, {"residency: Mid tier, primary Whisper"}},
      {ResidencyTier::Mid, Family::Whisper, {}},
      {ResidencyTier::Mid, std::nullopt, {"residency: Mid tier, primary none"}},
      {ResidencyTier::High, Family::Qwen, {"residency: High tier, primary Qwen3-ASR"}},
  };
  for (const Step& s : steps) {
    core::log::Capture cap;
    // A new engine in every step shows that the resident is replaced even when tier and primary
    // are unchanged and nothing is logged.
    auto engine = std::make_shared<FakeLocalEngine>(Family::Whisper);
    set_residency(*engines_, s.tier, s.primary, engine);
    EXPECT_EQ(lines(cap), s.lines);
    const auto g = engines_->residency.lock_ignoring_poison();
    EXPECT_EQ(g->tier, s.tier);
    EXPECT_EQ(g->primary, s.primary);
    EXPECT_EQ(g->resident, engine);
  }
}

// With uses at 0 s (Qwen), 5 s (Whisper) and 10 s (Qwen), the last call updates Qwen's entry in
// place. Qwen stays first with an age of 0 s and Whisper second with 5 s.
TEST_F(Residency, RecordingUseKeepsOneEntryPerFamilyInFirstUseOrder) {
  record_use(*engines_, Family::Qwen);
  clock_->advance(5s);
  record_use(*engines_, Family::Whisper);
  clock_->advance(5s);
  record_use(*engines_, Family::Qwen);
  const auto g = engines_->residency.lock_ignoring_poison();
  ASSERT_EQ(g->last_use.size(), 2u);
  EXPECT_EQ(g->last_use[0].first, Family::Qwen);
  EXPECT_EQ(g->last_use[0].second, clock_->steady());
  EXPECT_EQ(g->last_use[1].first, Family::Whisper);
  EXPECT_EQ(g->last_use[1].second, clock_->steady() - 5s);
}

// Below critical, an engine goes only once it has been idle for 600 s, so 599 s is kept. At
// critical the age no longer matters and 5 s, or even 0 s, is enough. At both levels the primary
// family and busy engines stay, and without a tier nothing is unloaded.
TEST_F(Residency, PressureUnloadsWhatTheLevelAllows) {
  struct Case {
    const char* name;
    // False stands for the level the case names call warn.
    bool critical;
    std::optional<ResidencyTier> tier;
    std::optional<Family> primary;
    std::vector<Resident> residents;
    std::vector<State> after;
    std::vector<std::string> lines;
  };
  constexpr auto kTier = ResidencyTier::Mid;
  const std::vector<Case> cases = {
      {"warn keeps an engine idle for 599 s", false, kTier, std::nullopt, {{Family::Whisper, 599s}}, {State::Loaded}, {}},
      {"warn unloads an engine idle for 600 s", false, kTier, std::nullopt, {{Family::Whisper, 600s}}, {State::Empty},
       {"residency: Whisper unloaded (memory pressure; idle 600 s)"}},
      {"warn keeps the primary family's engine", false, kTier, Family::Whisper, {{Family::Whisper, 3600s}},
       {State::Loaded}, {}},
      {"warn keeps an engine that is transcribing", false, kTier, std::nullopt, {{Family::Qwen, 3600s, State::Busy}},
       {State::Busy}, {}},
      {"critical unloads every idle engine but the primary", true, kTier, Family::Parakeet,
       {{Family::Whisper, 5s}, {Family::Parakeet, 5s}, {Family::Qwen, 1200s}},
       {State::Empty, State::Loaded, State::Empty},
       {"residency: Whisper unloaded (critical memory pressure; idle 5 s)",
        "residency: Qwen3-ASR unloaded (critical memory pressure; idle 1200 s)"}},
      {"critical keeps an engine that is transcribing", true, kTier, std::nullopt,
       {{Family::Parakeet, 5s, State::Busy}}, {State::Busy}, {}},
      {"critical counts an engine without a recorded use as idle 0", true, kTier, std::nullopt,
       {{Family::Qwen, std::nullopt}}, {State::Empty},
       {"residency: Qwen3-ASR unloaded (critical memory pressure; idle 0 s)"}},
      {"no tier yet unloads nothing", true, std::nullopt, std::nullopt, {{Family::Whisper, 3600s}}, {State::Loaded}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engines_ = std::make_shared<LocalEngines>(clock_);
    auto engines = install(c.residents, c.tier, c.primary);
    core::log::Capture cap;
    relieve_memory_pressure(*engines_, c.critical);
    for (std::size_t i = 0; i < engines.size(); ++i) EXPECT_EQ(engines[i]->state, c.after[i]) << i;
    EXPECT_EQ(lines(cap), c.lines);
    // The time of the pressure is noted in every case, including those that unload nothing and the
    // one without a tier.
    EXPECT_EQ(engines_->residency.lock_ignoring_poison()->last_pressure, clock_->steady());
  }
}

// An unloaded engine stays in its slot in state Empty, so code that walks the slots must look at
// the state and not just at whether a value is there. Otherwise the second call would unload it
// again and log a second line.
TEST_F(Residency, AnUnloadedEngineIsNotListedAgain) {
  auto engines = install({{Family::Whisper, 700s}}, ResidencyTier::Mid, std::nullopt);
  relieve_memory_pressure(*engines_, false);
  // Starts after the first call, whose own unload line would otherwise be counted.
  core::log::Capture cap;
  relieve_memory_pressure(*engines_, false);
  EXPECT_TRUE(cap.records().empty());
  EXPECT_TRUE(loaded_engines_except(*engines_, std::nullopt).empty());
  EXPECT_EQ(engines[0]->unloads, 1);
  EXPECT_EQ(loaded_engine(engines_->cache, Family::Whisper), engines[0]) << "unloading leaves the value in its slot";
}

// Listing also writes: Parakeet has no recorded use, so it is given one at the current time. That
// entry lands third in last_use, behind Whisper and Qwen, yet Parakeet is listed before Qwen, so
// the order of the list is not the order of use.
TEST_F(Residency, ListingLeavesOutTheSkippedFamilyAndRecordsAMissingUse) {
  install({{Family::Whisper, 30s}, {Family::Parakeet, std::nullopt, State::Busy}, {Family::Qwen, 10s}},
          ResidencyTier::Mid, std::nullopt);
  const auto listed = loaded_engines_except(*engines_, Family::Whisper);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].family, Family::Parakeet);
  EXPECT_EQ(listed[0].idle, 0s) << "a family listed for the first time is idle 0, not the time since start";
  EXPECT_TRUE(listed[0].busy);
  EXPECT_EQ(listed[1].family, Family::Qwen);
  EXPECT_EQ(listed[1].idle, 10s);
  EXPECT_FALSE(listed[1].busy);
  const auto g = engines_->residency.lock_ignoring_poison();
  ASSERT_EQ(g->last_use.size(), 3u);
  EXPECT_EQ(g->last_use[2], std::make_pair(Family::Parakeet, clock_->steady()));
}

TEST_F(Residency, ListingCountsAClockThatWentBackAsIdleZero) {
  // Installed without an age so that the entry added next is the only one for Qwen.
  install({{Family::Qwen, std::nullopt}}, ResidencyTier::Mid, std::nullopt);
  // The use lies 30 s ahead of the clock, so a plain subtraction would give an idle time of -30 s.
  // The lock is a temporary that ends with this statement, before the listing is called.
  engines_->residency.lock_ignoring_poison()->last_use.emplace_back(Family::Qwen, clock_->steady() + 30s);
  const auto listed = loaded_engines_except(*engines_, std::nullopt);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].idle, 0s);
}

}  // namespace
}  // namespace vorbellix::stt::local
