#pragma once
// Where the log's formatted lines go besides the sinks and captures: the log file and standard error.
// They are spdlog loggers (log_files.cpp), kept behind this interface so that a program that opens
// neither never loads spdlog.
#include <memory>
#include <string>

#include "core/log.hpp"

namespace vorbellix::core::log::detail {

struct Output {
  virtual ~Output() = default;
  virtual void line(Level level, const std::string& text) = 0;
  virtual void flush() = 0;
};

// Replaces the output (none: nullptr).
void set_file_output(std::shared_ptr<Output> out);
void set_console_output(std::shared_ptr<Output> out);

}  // namespace vorbellix::core::log::detail
