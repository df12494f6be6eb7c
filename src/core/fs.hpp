#pragma once
// File helpers whose failures are values carrying the operating system's error text.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"

namespace vorbellix::core::fs {

struct IoError {
  std::filesystem::path path;
  std::error_code code;
  // The operating system's text, such as "No such file or directory (os error 2)".
  std::string message() const;
  bool not_found() const { return code == std::errc::no_such_file_or_directory; }
};

std::string io_text(const std::error_code& code);

Result<std::string, IoError> read_file(const std::filesystem::path& path);
Result<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes);
// Writes `tmp` whole, flushes it, then renames it over `path`, so `path` always holds either the
// old or the new bytes. The failing step's path is in the error; `tmp` is removed on failure.
Result<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                   const std::filesystem::path& tmp);
// As above, with `tmp` = path + ".tmp".
Result<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view bytes);
Result<void, IoError> create_dirs(const std::filesystem::path& dir);

// The path's status, following symbolic links; any failure counts as "does not exist".
bool exists_following(const std::filesystem::path& path);
bool is_dir_following(const std::filesystem::path& path);

}  // namespace vorbellix::core::fs
