#pragma once
// Bounds the lines one cause writes over one run (a sync pull, an import): the first `per_cause`
// lines of each cause are written, later ones only counted, and `close` (the destructor, when not
// called before) writes one line per cause that was cut short, with how many were left out. The
// cause is the line's format text. One run, one thread: it holds no lock.
//
//   core::log::LineBudget lines(core::log::Level::Warn, kLogTarget, 5);
//   for (const auto& r : records) lines.write("a {} record is dropped", r.kind);
#include <fmt/core.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.hpp"

namespace vorbellix::core::log {

class LineBudget {
 public:
  LineBudget(Level level, std::string_view target, std::size_t per_cause);
  ~LineBudget();
  LineBudget(const LineBudget&) = delete;
  LineBudget& operator=(const LineBudget&) = delete;

  template <class... Args>
  void write(fmt::format_string<Args...> f, Args&&... args) {
    const fmt::string_view cause = f;
    if (admit(std::string_view(cause.data(), cause.size())))
      log::write(level_, target_, fmt::format(f, std::forward<Args>(args)...));
  }
  void close();

 private:
  bool admit(std::string_view cause);

  Level level_;
  std::string target_;
  std::size_t per_cause_;
  std::vector<std::pair<std::string, std::size_t>> causes_;  // each cause and the lines asked of it
};

}  // namespace vorbellix::core::log
