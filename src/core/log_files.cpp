// The log file and the standard-error copy of the log, written by spdlog.
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <system_error>

#include "core/internal/log_output.hpp"
#include "core/log.hpp"

namespace vorbellix::core::log {

namespace {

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

class SpdlogOutput final : public detail::Output {
 public:
  explicit SpdlogOutput(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {}
  // The text goes in as a finished message, not a format string, so braces in it stay as they are.
  void line(Level level, const std::string& text) override { logger_->log(to_spd(level), text); }
  void flush() override { logger_->flush(); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace

// False means spdlog threw while setting up the sink; the output set earlier then stays in place,
// since set_file_output comes last.
bool open_file(const std::filesystem::path& file, std::size_t max_bytes) {
  std::error_code ec;
  // A failure here is left to the sink, which throws when it cannot open the file.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  try {
    // A file that would outgrow max_bytes is renamed and a new one begun; the 1 keeps a single
    // older file beside it.
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), max_bytes, 1);
    auto logger = std::make_shared<spdlog::logger>("vorbellix-file", sink);
    logger->set_pattern("[%Y-%m-%d][%H:%M:%S%.f][%l] %v");
    // A spdlog logger starts at info, which would drop trace and debug lines handed to it.
    logger->set_level(spdlog::level::trace);
    // Warnings and errors are flushed at once; lower levels may sit in the buffer until then or
    // until flush.
    logger->flush_on(spdlog::level::warn);
    detail::set_file_output(std::make_shared<SpdlogOutput>(std::move(logger)));
    return true;
  } catch (const spdlog::spdlog_ex&) {
    return false;
  }
}

void set_stderr(bool on) {
  if (!on) {
    detail::set_console_output(nullptr);
    return;
  }
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("vorbellix-console", sink);
  logger->set_pattern("[%H:%M:%S%.f][%l] %v");
  logger->set_level(spdlog::level::trace);
  detail::set_console_output(std::make_shared<SpdlogOutput>(std::move(logger)));
}

}  // namespace vorbellix::core::log
