/*
 * Wraps GLib's default main context so that other threads can hand closures to the thread that
 * called init. post attaches a one-shot source, which run or iterate dispatches. run_on_main adds
 * a stage, shared by both threads, that decides whether the caller may leave before its job has
 * run.
 */
#include "core/main_loop.hpp"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vorbellix::core {

struct MainLoop::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread::id main_id;
  std::atomic<bool> running{false};
};

namespace {
std::atomic<MainLoop*> g_loop{nullptr};

struct Posted {
  std::function<void()> fn;
};

// Removing the source makes GLib call free_posted, which frees the closure after its single run.
gboolean run_posted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  p->fn();
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) { delete static_cast<Posted*>(data); }
}  // namespace

MainLoop::MainLoop() : impl_(std::make_unique<Impl>()) {
  impl_->context = g_main_context_default();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  impl_->main_id = std::this_thread::get_id();
}

MainLoop& MainLoop::init() {
  // The first call fixes the main thread; later ones return the same loop, which is not deleted,
  // so pointers from get stay valid.
  static MainLoop* loop = [] {
    auto* l = new MainLoop();
    g_loop = l;
    return l;
  }();
  return *loop;
}

MainLoop* MainLoop::get() { return g_loop.load(); }

void MainLoop::post(std::function<void()> fn) {
  GSource* src = g_idle_source_new();
  // Idle sources default to a lower priority, where posted work would wait behind busy
  // default-priority sources.
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, run_posted, new Posted{std::move(fn)}, free_posted);
  g_source_attach(src, impl_->context);
  // The context took its own reference in g_source_attach, so this one is given up.
  g_source_unref(src);
}

void MainLoop::run() {
  impl_->running = true;
  g_main_loop_run(impl_->loop);
  impl_->running = false;
}

void MainLoop::quit() { g_main_loop_quit(impl_->loop); }
bool MainLoop::running() const { return impl_->running; }
bool MainLoop::on_main_thread() const { return std::this_thread::get_id() == impl_->main_id; }
void MainLoop::iterate(bool may_block) { g_main_context_iteration(impl_->context, may_block ? TRUE : FALSE); }

bool is_main_thread() {
  auto* l = MainLoop::get();
  return l && l->on_main_thread();
}

std::string main_timeout_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  // 5000 gives "5s", 1500 gives "1500ms".
  const std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
  return "the main thread did not answer within " + amount;
}

namespace detail {

bool run_on_main(std::function<void()> job, std::chrono::milliseconds limit) {
  auto* loop = MainLoop::get();
  if (!loop) return false;
  // Queued -> Running -> Done, or Queued -> Dropped when the caller's limit passes first. Only the
  // job's owner (this frame) may drop it, and only while nobody has started it.
  enum class Stage { Queued, Running, Done, Dropped };
  struct Handoff {
    std::mutex m;
    std::condition_variable cv;
    Stage stage = Stage::Queued;
  };
  // Shared, since a dropped closure still sits in the loop and reads the stage after this frame is
  // gone.
  auto handoff = std::make_shared<Handoff>();
  // The posted closure holds the job by pointer only: once dropped, it touches nothing of this frame.
  loop->post([handoff, run = &job] {
    {
      // Released before the job runs, so that a caller whose limit passes meanwhile can see
      // Running.
      std::lock_guard<std::mutex> l(handoff->m);
      if (handoff->stage == Stage::Dropped) return;
      handoff->stage = Stage::Running;
    }
    (*run)();
    std::lock_guard<std::mutex> l(handoff->m);
    handoff->stage = Stage::Done;
    handoff->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(handoff->m);
  if (handoff->cv.wait_for(l, limit, [&] { return handoff->stage == Stage::Done; })) return true;
  // The wait returned holding the mutex, so the closure cannot start between this test and the
  // drop.
  if (handoff->stage == Stage::Queued) {
    handoff->stage = Stage::Dropped;
    return false;
  }
  handoff->cv.wait(l, [&] { return handoff->stage == Stage::Done; });
  return true;
}

}  // namespace detail
}  // namespace vorbellix::core
