#pragma once
// One logging facade. A record carries a target (the module path, such as
// "vorbellix_lib::settings::store"), a level and a lower-case message; it goes to the sinks (the
// desktop log file is one, platform/plugins/log_file) and to the captures of tests.
#include <fmt/core.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorbellix::core::log {

enum class Level { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);

// Records one line (when the current level admits it).
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Trace, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}

void set_level(Level level);
Level level();
bool enabled(Level level);


struct Record {
  Level level;
  std::string target;
  std::string message;
};

// Receives every record the current level admits, on the writing thread (the desktop log file).
using Sink = std::function<void(const Record&)>;
void add_sink(Sink sink);

// Collects every record written while it lives; tests read what was logged.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Record> records() const;
  // Records of one target.
  std::vector<Record> of(std::string_view target) const;
  bool contains(Level level, std::string_view message) const;
  void clear();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorbellix::core::log
