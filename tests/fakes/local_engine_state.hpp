#pragma once
// A test whose process-wide local engine slots and residency record start and end empty, under a manual
// clock that stands at one day of uptime.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core/clock.hpp"
#include "stt/local/engine_cache.hpp"
#include "stt/local/residency.hpp"

namespace vorbellix::testing {

class LocalEngineState : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<core::ManualClock>();
    clock_->advance(std::chrono::hours(24));
    core::set_clock(clock_);
    reset();
  }
  void TearDown() override {
    reset();
    core::set_clock(std::make_shared<core::SystemClock>());
  }
  static void reset() {
    for (const auto f : stt::local::kFamilies) **stt::local::family_cache(f).lock() = nullptr;
    *stt::local::residency().lock_ignoring_poison() = {};
  }
  std::shared_ptr<core::ManualClock> clock_;
};

}  // namespace vorbellix::testing
