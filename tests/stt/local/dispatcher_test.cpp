/*
 * Checks what happens around a transcription: room is made by unloading another family, the engine
 * runs, its use is recorded, and an engine left unusable is replaced in the cache. Fake engines
 * with hooks take the place of real ones, so a case can fail a run, move the clock or let an event
 * arrive in the middle of it. The cache has a slot for each family, and several rules depend on
 * whether the engine in use is the very value in that slot. The last case checks how the cache
 * reuses or replaces a value by its model path.
 */
#include "stt/local/dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "fakes/fake_local_engine.hpp"
#include "fakes/local_engine_state.hpp"
#include "stt/local/memory_pressure.hpp"
#include "stt/local/residency.hpp"

namespace vorbellix::stt::local {
namespace {

using namespace std::chrono_literals;
using testing::FakeLocalEngine;

class Dispatcher : public testing::LocalEngineState {
 protected:
  // Puts a fake straight into the family's slot, in place of whatever was there, and hands it back
  // so that a case can set its hooks and read its counters.
  std::shared_ptr<FakeLocalEngine> cache(Family f, SlotState state) {
    auto e = std::make_shared<FakeLocalEngine>(f, "model", state);
    **engines_->cache.slot(f).lock() = e;
    return e;
  }
  std::optional<std::chrono::steady_clock::time_point> last_use(Family f) {
    const auto g = engines_->residency.lock_ignoring_poison();
    for (const auto& [family, at] : g->last_use)
      if (family == f) return at;
    return std::nullopt;
  }
};

TEST_F(Dispatcher, ForwardsTheEngineAndReportsTheFamilysProviderId) {
  const std::vector<std::pair<Family, std::string>> rows = {
      {Family::Whisper, "local.whisper"}, {Family::Parakeet, "local.parakeet"}, {Family::Qwen, "local.qwen"}};
  for (const auto& [family, id] : rows) {
    LocalDispatcher d(engines_, std::make_shared<FakeLocalEngine>(family));
    EXPECT_EQ(d.id(), id);
    EXPECT_EQ(d.name(), "fake " + std::string(family_name(family)));
  }
}

TEST_F(Dispatcher, MakesRoomThenTranscribesThenRecordsTheUse) {
  auto whisper = cache(Family::Whisper, SlotState::Empty);
  auto parakeet = cache(Family::Parakeet, SlotState::Loaded);
  set_residency(*engines_, ResidencyTier::Low, std::nullopt, nullptr);
  std::vector<std::string> order;
  parakeet->on_unload = [&] { order.push_back("unload parakeet"); };
  whisper->on_transcribe = [&](FakeLocalEngine&) -> std::expected<Transcript, SttError> {
    order.push_back("transcribe");
    // The clock moves 3 s inside the run, so the time checked below shows that the use is recorded
    // at the end; a time taken before the run would lie 3 s behind.
    clock_->advance(3s);
    return std::unexpected(SttError::provider("whisper failed: boom"));
  };
  LocalDispatcher d(engines_, whisper);
  auto result = d.transcribe(AudioClip{}, TranscribeOptions{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "whisper failed: boom") << "the engine's result comes back unchanged";
  EXPECT_EQ(order, (std::vector<std::string>{"unload parakeet", "transcribe"}));
  EXPECT_EQ(last_use(Family::Whisper), clock_->steady()) << "a failed transcription is a use too";
}

TEST_F(Dispatcher, AValueOutsideTheCacheIsNotRecorded) {
  // Another Qwen value sits in the slot, so the family matches and only the identity of the engine
  // differs. That alone must leave the use unrecorded.
  cache(Family::Qwen, SlotState::Loaded);
  LocalDispatcher d(engines_, std::make_shared<FakeLocalEngine>(Family::Qwen));
  ASSERT_TRUE(d.transcribe(AudioClip{}, TranscribeOptions{}));
  EXPECT_EQ(last_use(Family::Qwen), std::nullopt);
}

TEST_F(Dispatcher, APoisonedValueIsReplacedInItsSlotAndTheNextUseGetsAFreshOne) {
  auto parakeet = cache(Family::Parakeet, SlotState::Loaded);
  parakeet->on_transcribe = [](FakeLocalEngine& self) -> std::expected<Transcript, SttError> {
    self.is_poisoned = true;
    return std::unexpected(SttError::provider("parakeet failed: a fault"));
  };
  LocalDispatcher d(engines_, parakeet);
  core::log::Capture cap;
  EXPECT_FALSE(d.transcribe(AudioClip{}, TranscribeOptions{}));
  EXPECT_TRUE(cap.contains(core::log::Level::Warn, "Parakeet is unusable after a fault; it loads afresh on its next use"));
  // `parakeet` still holds the old value, so a different address proves a new one. The dispatcher
  // has to follow the swap too, or its next call would run the poisoned engine again.
  const auto now_cached = loaded_engine(engines_->cache, Family::Parakeet);
  ASSERT_TRUE(now_cached);
  EXPECT_NE(now_cached.get(), parakeet.get());
  EXPECT_EQ(d.engine(), now_cached);
  EXPECT_EQ(now_cached->probe(), SlotState::Empty) << "the fresh value loads on its first use";
  EXPECT_EQ(now_cached->model_path(), parakeet->model_path());
  auto again = d.transcribe(AudioClip{}, TranscribeOptions{});
  EXPECT_TRUE(again) << "the next use works";
}

// A transcription loads its engine and then runs it; between the two no lock is held. Whatever the
// residency rules do in that gap (critical memory pressure, room made for another family) must find
// the engine busy, or the run that follows fails with a missing model.
TEST_F(Dispatcher, AnEngineLoadedForARunIsBusyUntilTheRunEnds) {
  struct Case {
    const char* name;
    std::function<void(LocalEngines&)> between;  // what arrives after the load, before the run
  };
  const std::vector<Case> cases = {
      {"critical memory pressure", [](LocalEngines& e) { relieve_memory_pressure(e, true); }},
      {"room made for another family",
       [](LocalEngines& e) { make_room(e, Family::Qwen, *loaded_engine(e.cache, Family::Qwen)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own engines, so the residency and cached values of the case before do not
    // carry over.
    engines_ = std::make_shared<LocalEngines>(clock_);
    auto whisper = cache(Family::Whisper, SlotState::Empty);
    // The second case dereferences the cached Qwen value, so the slot must not be empty.
    cache(Family::Qwen, SlotState::Empty);
    set_residency(*engines_, ResidencyTier::Low, Family::Qwen, nullptr);
    whisper->on_transcribe = [&](FakeLocalEngine& self) -> std::expected<Transcript, SttError> {
      EXPECT_TRUE(self.load());
      c.between(*engines_);
      // Behaves like an engine that finds its model gone: had the event unloaded it, the run would
      // fail here and the assertion on the result would show it.
      if (self.state == SlotState::Empty) return std::unexpected(SttError::model_missing("fake"));
      Transcript t;
      t.text = "heard";
      return t;
    };
    LocalDispatcher d(engines_, whisper);
    auto result = d.transcribe(AudioClip{}, TranscribeOptions{});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->text, "heard");
    EXPECT_EQ(whisper->unloads, 0);
    // Once the run has ended the engine is idle again, and the same event unloads it.
    c.between(*engines_);
    // The same event does unload an idle engine, so the 0 above comes from the engine being busy,
    // not from an event without effect.
    EXPECT_EQ(whisper->unloads, 1);
  }
}

using EngineCache = Dispatcher;

TEST_F(EngineCache, MakingAnEngineReusesTheValueOfTheSamePath) {
  int made = 0;
  const auto make = [&](std::filesystem::path p) {
    // The path is captured by value because the factory outlives this call; the counter is shared
    // by reference so that all factories add to it.
    return [&made, p] {
      ++made;
      return std::shared_ptr<LocalEngine>(std::make_shared<FakeLocalEngine>(Family::Whisper, p));
    };
  };
  auto a = make_local_engine(engines_->cache, Family::Whisper, "a.bin", make("a.bin"));
  auto a2 = make_local_engine(engines_->cache, Family::Whisper, "a.bin", make("a.bin"));
  EXPECT_EQ(a, a2);
  EXPECT_EQ(made, 1);
  // Watches the old value without keeping it alive. Once a and a2 are reset, this case holds no
  // reference to it, so it must go when b.bin takes the slot.
  std::weak_ptr<LocalEngine> old = a;
  a.reset();
  a2.reset();
  auto b = make_local_engine(engines_->cache, Family::Whisper, "b.bin", make("b.bin"));
  EXPECT_EQ(made, 2);
  EXPECT_TRUE(is_cached_engine(engines_->cache, Family::Whisper, b.get()));
  EXPECT_TRUE(old.expired()) << "the replaced value goes with its last reference";
}

}  // namespace
}  // namespace vorbellix::stt::local
