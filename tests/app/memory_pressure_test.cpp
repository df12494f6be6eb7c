#include "app/memory_pressure.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "llm/local/model_thread.hpp"
#include "stt/local/residency.hpp"

namespace vorbellix::app {
namespace {

constexpr std::string_view kTarget = "vorbellix_lib::stt::local";

// Counts the unload requests that reach the local model thread, and whether they carried a reply.
struct ModelThread {
  // The sender captures `this`, so the object must stay in place for as long as the door can send.
  // `door` is built by its member initializer, which runs before this body.
  ModelThread() {
    door->set_sender([this](llm::local::Request r) -> std::optional<llm::local::Request> {
      // std::get throws for a request of another kind, so an entry in `replies` stands for an
      // unload request.
      replies.push_back(std::get<llm::local::UnloadRequest>(r).reply != nullptr);
      return std::nullopt;
    });
    **door->requested().lock() = "qwen2.5-1.5b";
  }
  std::vector<bool> replies;
  std::shared_ptr<llm::local::ModelDoor> door = std::make_shared<llm::local::ModelDoor>();
  // The speech engines the events relieve, with nothing loaded.
  std::shared_ptr<stt::local::LocalEngines> engines = std::make_shared<stt::local::LocalEngines>();
};

// A source the test fires by hand.
class HandSource final : public PressureSource {
 public:
  // The source is moved into the watcher and the test keeps no handle on it, so the handler is
  // passed out through a pointer to a variable of the test.
  explicit HandSource(std::function<void(std::uint64_t)>* out, bool fails = false) : out_(out), fails_(fails) {}
  core::Status start(std::function<void(std::uint64_t)> handler, core::threads::Workers&) override {
    if (fails_) return core::fail("no source");
    *out_ = std::move(handler);
    return {};
  }

 private:
  std::function<void(std::uint64_t)>* out_;
  bool fails_;
};

TEST(MemoryPressure, PendingDataGivesTheLevel) {
  struct Case {
    const char* name;
    std::uint64_t pending;
    MemoryPressure level;
  };
  // Critical outranks Warn: 6 is 2 + 4, both bits, and gives Critical. An event with neither bit
  // still counts as a warning rather than being dropped.
  const std::vector<Case> cases = {
      {"warning bit alone", 2, MemoryPressure::Warn},
      {"critical bit alone", 4, MemoryPressure::Critical},
      {"both bits", 6, MemoryPressure::Critical},
      {"no known bit", 0, MemoryPressure::Warn},
  };
  for (const Case& c : cases) EXPECT_EQ(level_from_mask(c.pending), c.level) << c.name;
}

TEST(MemoryPressure, OnlyCriticalUnloadsTheTextModel) {
  struct Case {
    const char* name;
    MemoryPressure level;
    std::string line;
    std::vector<bool> requests;
    bool model_recorded;
  };
  const std::vector<Case> cases = {
      {"warn leaves the text model loaded", MemoryPressure::Warn, "memory pressure: Warn", {}, true},
      {"critical unloads it without waiting for a reply", MemoryPressure::Critical, "memory pressure: Critical",
       {false}, false},
  };
  // Each row needs a fresh door, because a critical event clears the recorded model and `replies`
  // keeps growing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelThread thread;
    core::log::Capture cap;
    on_memory_pressure(*thread.engines, *thread.door, c.level);
    EXPECT_TRUE(cap.contains(core::log::Level::Warn, c.line));
    EXPECT_EQ(thread.replies, c.requests);
    // The sender only notes the request, so a cleared record is the work of the event handler and
    // does not depend on the model thread's answer.
    EXPECT_EQ((*thread.door->requested().lock())->has_value(), c.model_recorded);
  }
}

TEST(MemoryPressure, CriticalWithoutAModelThreadStillClearsTheRecord) {
  ModelThread thread;
  // An empty sender stands for a missing model thread: the request reaches nobody, and the record
  // must be cleared all the same.
  thread.door->set_sender({});
  on_memory_pressure(*thread.engines, *thread.door, MemoryPressure::Critical);
  EXPECT_FALSE((*thread.door->requested().lock())->has_value());
}

TEST(MemoryPressure, TheWatcherHandsEachEventOn) {
  ModelThread thread;
  std::function<void(std::uint64_t)> fire;
  PressureSources kept{"memory pressure sources"};
  core::threads::Workers workers;
  ASSERT_TRUE(start_memory_pressure_watcher(std::make_unique<HandSource>(&fire), workers, kept, thread.engines, thread.door));
  core::log::Capture cap;
  // Both bits in one event give a single Critical line. The Warn event after it adds a line but no
  // request, hence two lines and one `false`.
  fire(kPressureWarnBit | kPressureCriticalBit);
  fire(kPressureWarnBit);
  std::vector<std::string> lines;
  for (const auto& r : cap.of(kTarget)) lines.push_back(r.message);
  EXPECT_EQ(lines, (std::vector<std::string>{"memory pressure: Critical", "memory pressure: Warn"}));
  EXPECT_EQ(thread.replies, std::vector<bool>{false});
}

TEST(MemoryPressure, NoSourceIsLoggedAndStartUpGoesOn) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<PressureSource>()> make;
  };
  // Static, so the capture-less lambda in the table can take its address.
  static std::function<void(std::uint64_t)> unused;
  const std::vector<Case> cases = {
      {"a kernel without pressure-stall information",
       [] { return psi_pressure_source("/nonexistent/pressure/memory"); }},
      {"a source that refuses to start", [] { return std::make_unique<HandSource>(&unused, true); }},
      {"no source at all", [] { return std::unique_ptr<PressureSource>(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::log::Capture cap;
    PressureSources kept{"memory pressure sources"};
    core::threads::Workers workers;
    EXPECT_FALSE(start_memory_pressure_watcher(c.make(), workers, kept, std::make_shared<stt::local::LocalEngines>(),
                                               std::make_shared<llm::local::ModelDoor>()));
    // A source that did not start must not stay behind in `kept`, and the three causes share one
    // warning.
    EXPECT_TRUE(kept.lock_ignoring_poison()->empty());
    ASSERT_EQ(cap.of(kTarget).size(), 1u);
    EXPECT_TRUE(cap.contains(core::log::Level::Warn, "memory pressure is not watched: no dispatch source"));
  }
}

TEST(MemoryPressure, TheKernelTakesTheTriggersWhereItOffersThem) {
  // Pressure-stall triggers are registered by writing to the file, so being able to read it is not
  // enough.
  if (::access(std::string(kPsiMemoryFile).c_str(), W_OK) != 0) GTEST_SKIP() << "no writable pressure-stall file";
  core::log::Capture cap;
  PressureSources kept{"memory pressure sources"};
  core::threads::Workers workers;
  EXPECT_TRUE(start_memory_pressure_watcher(psi_pressure_source(), workers, kept,
                                            std::make_shared<stt::local::LocalEngines>(),
                                            std::make_shared<llm::local::ModelDoor>()));
  EXPECT_TRUE(cap.of(kTarget).empty());
  EXPECT_EQ(workers.size(), 1u);
  // A stop request wakes the watcher out of its poll, so the join returns.
  workers.join();
  EXPECT_EQ(workers.size(), 0u);
}

}  // namespace
}  // namespace vorbellix::app
