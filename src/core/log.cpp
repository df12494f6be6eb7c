/*
 * Filters log lines against one process-wide level and hands those that pass to the registered
 * sinks and live captures. write copies both lists under the state mutex and delivers after
 * releasing it; each capture then guards its own records with its own mutex.
 */
#include "core/log.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace vorbellix::core::log {

struct Capture::Impl {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

namespace {

struct State {
  std::mutex mutex;
  // Weak, so that this list does not keep a destroyed capture's records alive.
  std::vector<std::weak_ptr<Capture::Impl>> captures;
  std::vector<std::shared_ptr<Sink>> sinks;
};

State& state() {
  static State* s = new State();  // outlives every static destructor that may still log
  return *s;
}

std::atomic<Level> g_level{Level::Info};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void set_level(Level level) { g_level = level; }
Level level() { return g_level; }
// Relies on the declaration order of Level: at Warn (3), Info (2) is refused and Error (4) passes.
bool enabled(Level l) { return static_cast<int>(l) >= static_cast<int>(g_level.load()); }

void write(Level lvl, std::string_view target, std::string_view message) {
  if (!enabled(lvl)) return;
  auto& s = state();
  std::vector<std::shared_ptr<Capture::Impl>> caps;
  // Copies to deliver from once the lock is gone; a sink that logs or calls add_sink would
  // otherwise wait on a mutex its own thread holds.
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    std::lock_guard<std::mutex> l(s.mutex);
    sinks = s.sinks;
    for (auto it = s.captures.begin(); it != s.captures.end();) {
      if (auto c = it->lock()) {
        caps.push_back(std::move(c));
        ++it;
      } else {
        it = s.captures.erase(it);
      }
    }
  }
  if (!sinks.empty()) {
    const Record r{lvl, std::string(target), std::string(message)};
    for (auto& sink : sinks) (*sink)(r);
  }
  for (auto& c : caps) {
    std::lock_guard<std::mutex> l(c->mutex);
    c->records.push_back(Record{lvl, std::string(target), std::string(message)});
  }
}

void add_sink(Sink sink) {
  std::lock_guard<std::mutex> l(state().mutex);
  state().sinks.push_back(std::make_shared<Sink>(std::move(sink)));
}

Capture::Capture() : impl_(std::make_shared<Impl>()) {
  std::lock_guard<std::mutex> l(state().mutex);
  state().captures.push_back(impl_);
}

Capture::~Capture() {
  std::lock_guard<std::mutex> l(state().mutex);
  auto& v = state().captures;
  // A concurrent write that already took a shared pointer to impl_ keeps it alive until its record
  // is stored.
  v.erase(std::remove_if(v.begin(), v.end(), [&](auto& w) { return w.lock() == impl_ || w.expired(); }), v.end());
}

std::vector<Record> Capture::records() const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  return impl_->records;
}

std::vector<Record> Capture::of(std::string_view target) const {
  std::vector<Record> out;
  // records() returns a copy, so the loop runs without the capture's mutex.
  for (auto& r : records())
    if (r.target == target) out.push_back(r);
  return out;
}

bool Capture::contains(Level lvl, std::string_view message) const {
  for (auto& r : records())
    if (r.level == lvl && r.message == message) return true;
  return false;
}

void Capture::clear() {
  std::lock_guard<std::mutex> l(impl_->mutex);
  impl_->records.clear();
}

}  // namespace vorbellix::core::log
