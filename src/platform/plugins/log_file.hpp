#pragma once
// The log file of the desktop application: one file, capped in size, each line
// "[2024-05-01][13:04:05][INFO][vorbellix_lib::chrome] message" in local time; records of info and
// above also go to standard output.
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "platform/shell_build.hpp"

namespace vorbellix::platform::plugins {

inline constexpr std::size_t kLogCap = 5'000'000;

// One line with its final line break.
std::string format_log_line(const std::tm& local, core::log::Level level, std::string_view target,
                            std::string_view message);

// A single file that never grows past the cap: a file found at the cap or larger is deleted on
// open, and a write that would take a non-empty file past it starts the file afresh with that line.
class CappedLogFile {
 public:
  CappedLogFile(std::filesystem::path path, std::size_t cap = kLogCap);
  ~CappedLogFile();
  CappedLogFile(const CappedLogFile&) = delete;
  CappedLogFile& operator=(const CappedLogFile&) = delete;

  bool open();
  void write(std::string_view line);
  const std::filesystem::path& path() const { return path_; }

 private:
  bool reopen(const char* mode);
  std::filesystem::path path_;
  std::size_t cap_;
  std::mutex m_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
};

// <Logs folder>/<product name>.log, at level info, to the file and standard output. Pages write
// records through "log|log".
class LogPlugin final : public Plugin {
 public:
  explicit LogPlugin(bool to_stdout = true) : to_stdout_(to_stdout) {}
  std::string_view name() const override { return "log"; }
  std::string_view group() const override { return "log"; }
  [[nodiscard]] core::Status start(Shell& shell) override;
  [[nodiscard]] CommandReply call(Shell& shell, std::string_view operation, const CommandCall& call) override;

  static std::filesystem::path file_path(const ShellConfig& config);

 private:
  bool to_stdout_;
};

}  // namespace vorbellix::platform::plugins
