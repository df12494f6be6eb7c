#pragma once
// Call applications as JSON element trees (tests/fixtures/calls) over a scripted desktop, installed
// as call detection's system for one test; waits are counted instead of slept.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "fixtures/generated.hpp"
#include "meeting/calls/detect.hpp"
#include "platform/call_apps.hpp"
#include "platform/headless/tree_element.hpp"

namespace vorbellix::meeting::testing {

using vorbellix::platform::headless::ScriptedCallApps;
using vorbellix::platform::headless::TreeAccessibility;
using vorbellix::platform::headless::TreeElement;
using vorbellix::platform::headless::TreeStats;

inline std::string call_tree_text(const std::string& name) {
  // The source folder the test program was built from (not this header's compiled-in path, which a
  // compiler cache shared between checkouts can take from another checkout).
  const auto path = vorbellix::tests::fixtures::source_dir() / "tests" / "fixtures" / "calls" / name;
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class Base>
class CallDesktopOn : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    ax_ = std::make_shared<TreeAccessibility>();
    apps_ = std::make_shared<ScriptedCallApps>();
    stats_ = std::make_shared<TreeStats>();
  }
  // The fake desktop as the call helpers read it.
  calls::detect::CallSystem system() {
    calls::detect::CallSystem s;
    s.ax = ax_;
    s.apps = apps_;
    s.sleep = [this](std::chrono::milliseconds d) {
      slept_ms_ += d.count();
      if (on_sleep_) on_sleep_(d);
    };
    s.page_budget = page_budget_;
    s.clock = std::make_shared<core::SystemClock>();
    s.titles = std::make_shared<const calls::detect::TitlePatterns>();
    return s;
  }
  // The application of a fixture tree under the process id.
  std::shared_ptr<TreeElement> load_app(std::int32_t pid, const std::string& fixture) {
    auto tree = TreeElement::from_text(call_tree_text(fixture), stats_);
    EXPECT_TRUE(tree.has_value()) << fixture;
    std::lock_guard<std::mutex> l(ax_->m);
    ax_->apps[pid] = *tree;
    return *tree;
  }
  void add_app(std::int32_t pid, std::string app_id, std::string name) {
    std::lock_guard<std::mutex> l(apps_->m);
    apps_->apps.push_back({pid, std::move(app_id), std::move(name)});
  }
  void set_mic(std::vector<vorbellix::platform::AudioClient> mic) {
    std::lock_guard<std::mutex> l(apps_->m);
    apps_->mic = std::move(mic);
  }
  void set_front(std::optional<std::int32_t> pid) {
    std::lock_guard<std::mutex> l(apps_->m);
    apps_->front = pid;
  }

  std::shared_ptr<TreeAccessibility> ax_;
  std::shared_ptr<ScriptedCallApps> apps_;
  std::shared_ptr<TreeStats> stats_;
  std::chrono::milliseconds page_budget_{std::chrono::seconds(30)};
  std::atomic<std::int64_t> slept_ms_{0};
  std::function<void(std::chrono::milliseconds)> on_sleep_;
};
using CallDesktopFixture = CallDesktopOn<::testing::Test>;

}  // namespace vorbellix::meeting::testing
