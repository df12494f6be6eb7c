/*
 * Writes log records to a size-capped file and, if asked, to standard output. Starting the plugin
 * opens the file and adds a sink that formats each record and passes it on; pages reach the same
 * logger through "log|log". CappedLogFile counts the bytes itself and guards the handle and the
 * count with its mutex, so open() must succeed before write() has any effect.
 */
#include "platform/plugins/log_file.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <memory>

#include "core/paths.hpp"

namespace vorbellix::platform::plugins {

// std::tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 4 print as 2024-05.
std::string format_log_line(const std::tm& t, core::log::Level level, std::string_view target,
                            std::string_view message) {
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec, core::log::level_name(level), target, message);
}

CappedLogFile::CappedLogFile(std::filesystem::path path, std::size_t cap) : path_(std::move(path)), cap_(cap) {}

CappedLogFile::~CappedLogFile() {
  if (file_) std::fclose(file_);
}

// The caller must hold the mutex. On failure file_ is left null, which makes later writes return
// without doing anything.
bool CappedLogFile::reopen(const char* mode) {
  if (file_) std::fclose(file_);
  file_ = std::fopen(path_.c_str(), mode);
  if (!file_) return false;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  // Append mode keeps what is already in the file, so the count has to start from its present size
  // for the cap to hold across runs.
  size_ = ec ? 0 : static_cast<std::size_t>(size);
  return true;
}

bool CappedLogFile::open() {
  std::lock_guard<std::mutex> l(m_);
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  const auto size = std::filesystem::file_size(path_, ec);
  if (!ec && size >= cap_) std::filesystem::remove(path_, ec);
  return reopen("abe");
}

void CappedLogFile::write(std::string_view line) {
  std::lock_guard<std::mutex> l(m_);
  if (!file_) return;
  // With a cap of 100 and 90 bytes written, a 10-byte line still fits and an 11-byte line starts a
  // new file. An empty file takes a line of any length, since starting afresh would gain nothing.
  if (size_ > 0 && size_ + line.size() > cap_) {
    std::fclose(file_);
    // Cleared so that reopen() does not close the same handle a second time.
    file_ = nullptr;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    if (!reopen("wbe")) return;
  }
  if (std::fwrite(line.data(), 1, line.size(), file_) == line.size()) size_ += line.size();
  std::fflush(file_);
}

std::filesystem::path LogPlugin::file_path(const ShellConfig& config) {
  return core::paths::logs_dir() / (config.product_name + ".log");
}

core::Status LogPlugin::start(Shell& shell) {
  auto file = std::make_shared<CappedLogFile>(file_path(shell.config()));
  if (!file->open()) return core::fail(fmt::format("could not open the log file {}", file->path().string()));
  core::log::set_level(core::log::Level::Info);
  const bool to_stdout = to_stdout_;
  // The sink shares ownership of the file and copies the flag, so it does not depend on the plugin
  // staying alive.
  core::log::add_sink([file, to_stdout](const core::log::Record& r) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string line = format_log_line(local, r.level, r.target, r.message);
    file->write(line);
    if (to_stdout) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  });
  return {};
}

CommandReply LogPlugin::call(Shell&, std::string_view operation, const CommandCall& call) {
  if (operation != "log") return std::unexpected(fmt::format("unknown operation log|{}", operation));
  const auto& a = call.args;
  const int level = a.is_object() && a.contains("level") && a["level"].is_number_integer() ? a["level"].get<int>() : 3;
  const std::string message = a.is_object() && a.contains("message") && a["message"].is_string()
                                  ? a["message"].get<std::string>() : std::string();
  // Indexed by the page's level number: 0 and 1 give Trace, 2 Debug, 3 Info, 4 Warn and 5 Error. A
  // missing or out-of-range level, such as 9, becomes Info.
  static constexpr core::log::Level kLevels[] = {core::log::Level::Trace, core::log::Level::Trace,
                                                 core::log::Level::Debug, core::log::Level::Info,
                                                 core::log::Level::Warn, core::log::Level::Error};
  const auto lvl = kLevels[level < 0 || level > 5 ? 3 : level];
  core::log::write(lvl, fmt::format("webview:{}", call.window), message);
  return Json(nullptr);
}

}  // namespace vorbellix::platform::plugins
