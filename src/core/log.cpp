#include "core/log.hpp"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/threads.hpp"

namespace vorbellix::core::log {

struct Capture::Impl {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

namespace {

struct State {
  std::mutex mutex;
  std::shared_ptr<spdlog::logger> file;
  std::shared_ptr<spdlog::logger> console;
  std::vector<std::weak_ptr<Capture::Impl>> captures;
  std::vector<std::shared_ptr<Sink>> sinks;
};

State& state() {
  static State* s = new State();  // outlives every static destructor that may still log
  return *s;
}

std::atomic<Level> g_level{Level::Info};

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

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
bool enabled(Level l) { return static_cast<int>(l) >= static_cast<int>(g_level.load()); }

void write(Level lvl, std::string_view target, std::string_view message) {
  if (!enabled(lvl)) return;
  auto& s = state();
  std::shared_ptr<spdlog::logger> file, console;
  std::vector<std::shared_ptr<Capture::Impl>> caps;
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    std::lock_guard<std::mutex> l(s.mutex);
    sinks = s.sinks;
    file = s.file;
    console = s.console;
    for (auto it = s.captures.begin(); it != s.captures.end();) {
      if (auto c = it->lock()) {
        caps.push_back(std::move(c));
        ++it;
      } else {
        it = s.captures.erase(it);
      }
    }
  }
  if (file || console) {
    const std::string line = fmt::format("[{}] {}: {}", threads::current_name(), target, message);
    if (file) file->log(to_spd(lvl), line);
    if (console) console->log(to_spd(lvl), line);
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

bool open_file(const std::filesystem::path& file, std::size_t max_bytes) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  try {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), max_bytes, 1);
    auto logger = std::make_shared<spdlog::logger>("vorbellix-file", sink);
    logger->set_pattern("[%Y-%m-%d][%H:%M:%S%.f][%l] %v");
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::warn);
    std::lock_guard<std::mutex> l(state().mutex);
    state().file = std::move(logger);
    return true;
  } catch (const spdlog::spdlog_ex&) {
    return false;
  }
}

void set_stderr(bool on) {
  std::lock_guard<std::mutex> l(state().mutex);
  if (!on) {
    state().console.reset();
    return;
  }
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("vorbellix-console", sink);
  logger->set_pattern("[%H:%M:%S%.f][%l] %v");
  logger->set_level(spdlog::level::trace);
  state().console = std::move(logger);
}

void flush() {
  std::lock_guard<std::mutex> l(state().mutex);
  if (state().file) state().file->flush();
}

Capture::Capture() : impl_(std::make_shared<Impl>()) {
  std::lock_guard<std::mutex> l(state().mutex);
  state().captures.push_back(impl_);
}

Capture::~Capture() {
  std::lock_guard<std::mutex> l(state().mutex);
  auto& v = state().captures;
  v.erase(std::remove_if(v.begin(), v.end(), [&](auto& w) { return w.lock() == impl_ || w.expired(); }), v.end());
}

std::vector<Record> Capture::records() const {
  std::lock_guard<std::mutex> l(impl_->mutex);
  return impl_->records;
}

std::vector<Record> Capture::of(std::string_view target) const {
  std::vector<Record> out;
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
