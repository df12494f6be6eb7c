#pragma once
// A test with local engine slots and a residency record of its own, empty at the start, under a
// manual clock that stands at one day of uptime.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core/clock.hpp"
#include "stt/local/engine_cache.hpp"
#include "stt/local/residency.hpp"

namespace vorbellix::testing {

class LocalEngineState : public ::testing::Test {
 protected:
  void SetUp() override { clock_->advance(std::chrono::hours(24)); }
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<stt::local::LocalEngines> engines_ = std::make_shared<stt::local::LocalEngines>(clock_);
};

}  // namespace vorbellix::testing
