// Worker threads that read the accessibility tree (a dictation's context readers, the call helpers)
// do so through the main thread: the tree's client library must not be used beside the main loop.
#include "platform/main_thread_accessibility.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "core/main_loop.hpp"

namespace vorbellix::platform {
namespace {

// The threads that called into the tree, and that let its elements go.
struct Threads {
  std::mutex m;
  std::vector<std::thread::id> calls;
  std::vector<std::thread::id> releases;
  void call() {
    std::lock_guard l(m);
    calls.push_back(std::this_thread::get_id());
  }
  void release() {
    std::lock_guard l(m);
    releases.push_back(std::this_thread::get_id());
  }
};

// A window with two children, each answering every call and noting its thread.
class NotingElement final : public Element {
 public:
  NotingElement(Threads& t, int depth) : t_(t), depth_(depth) {}
  ~NotingElement() override { t_.release(); }
  std::optional<std::string> text(std::string_view a) override { return noted(std::string(a) + "@" + std::to_string(depth_)); }
  std::optional<std::int64_t> number(std::string_view) override { return noted(std::int64_t{depth_}); }
  std::optional<TextRange> range(std::string_view) override { return noted(TextRange{0, 1}); }
  std::optional<ValuePair> value_pair(std::string_view) override { return noted(ValuePair{ValueKind::Point, 1, 2}); }
  std::optional<std::string> string_for_range(TextRange) override { return noted(std::string("x")); }
  std::shared_ptr<Element> element(std::string_view) override {
    t_.call();
    return std::make_shared<NotingElement>(t_, depth_ + 1);
  }
  std::vector<std::shared_ptr<Element>> children() override {
    t_.call();
    return {std::make_shared<NotingElement>(t_, depth_ + 1), std::make_shared<NotingElement>(t_, depth_ + 1)};
  }
  std::vector<std::string> dom_classes() override { return noted(std::vector<std::string>{"c"}); }
  bool is_settable(std::string_view) override { return noted(true); }
  bool set_text(std::string_view, std::string_view) override { return noted(true); }
  bool set_flag(std::string_view, bool) override { return noted(true); }
  bool set_range(std::string_view, TextRange) override { return noted(true); }
  void set_timeout(double) override { t_.call(); }

 private:
  template <class T>
  T noted(T value) {
    t_.call();
    return value;
  }
  Threads& t_;
  int depth_;
};

class NotingAccessibility final : public Accessibility {
 public:
  explicit NotingAccessibility(Threads& t) : t_(t) {}
  bool trusted() override {
    t_.call();
    return true;
  }
  std::shared_ptr<Element> system_wide() override { return application(0); }
  std::shared_ptr<Element> application(std::int32_t) override {
    t_.call();
    return std::make_shared<NotingElement>(t_, 0);
  }

 private:
  Threads& t_;
};

// What a context reader does: the application, its window, the window's children, a few answers.
void read_a_window(Accessibility& tree) {
  auto app = tree.application(42);
  ASSERT_TRUE(app);
  app->set_timeout(0.4);
  auto window = app->element("AXFocusedWindow");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->text("AXTitle"), "AXTitle@1");
  const auto kids = window->children();
  ASSERT_EQ(kids.size(), 2u);
  for (const auto& k : kids) EXPECT_EQ(k->number("AXNumberOfCharacters"), 2);
  EXPECT_TRUE(window->set_flag("AXManualAccessibility", true));
}

TEST(MainThreadAccessibility, AWorkersReadsAndReleasesRunOnTheMainThread) {
  core::MainLoop& loop = core::MainLoop::init();
  Threads threads;
  auto tree = on_main_thread(std::make_shared<NotingAccessibility>(threads));
  // The worker starts from inside the running loop, as readers start at a key press; started before
  // run() it could make its calls before the loop counts as running.
  std::thread worker;
  loop.post([&] {
    worker = std::thread([&] {
      read_a_window(*tree);
      loop.post([&loop] { loop.quit(); });
    });
  });
  loop.run();
  worker.join();
  // The releases the worker posted last, should the quit have come first.
  for (int i = 0; i < 100; ++i) loop.iterate(false);

  const auto main_id = std::this_thread::get_id();
  std::lock_guard l(threads.m);
  EXPECT_EQ(threads.calls.size(), 8u);
  for (const auto id : threads.calls) EXPECT_EQ(id, main_id);
  EXPECT_EQ(threads.releases.size(), 4u) << "the application, its window and the two children";
  for (const auto id : threads.releases) EXPECT_EQ(id, main_id);
}

TEST(MainThreadAccessibility, WithoutARunningLoopACallStaysOnItsThread) {
  // Before the main loop starts and after it quit (a reader still going at shutdown), nothing would
  // take the call on the main thread; it is answered where it was made instead of waiting.
  (void)core::MainLoop::init();
  Threads threads;
  auto tree = on_main_thread(std::make_shared<NotingAccessibility>(threads));
  std::thread::id worker_id;
  std::thread worker([&] {
    worker_id = std::this_thread::get_id();
    read_a_window(*tree);
  });
  worker.join();
  std::lock_guard l(threads.m);
  EXPECT_EQ(threads.calls.size(), 8u);
  for (const auto id : threads.calls) EXPECT_EQ(id, worker_id);
}

}  // namespace
}  // namespace vorbellix::platform
