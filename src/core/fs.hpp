#pragma once
// File helpers whose failures are values carrying the operating system's error text.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/error.hpp"

namespace vorbellix::core::fs {

struct IoError {
  std::filesystem::path path;
  std::error_code code;
  // Set for faults the operating system does not name (a file of the wrong kind or size).
  std::string detail;
  // The operating system's text, such as "No such file or directory".
  std::string message() const;
  bool not_found() const { return code == std::errc::no_such_file_or_directory; }
};

std::string io_text(const std::error_code& code);

// Files read whole are kept to this size unless their reader names another: far above the
// largest settings.json (dictionary and snippets included) a user builds.
inline constexpr std::size_t kMaxReadBytes = 64u << 20;

// Reads a regular file whole (a link is followed). Anything else in its place (a folder, a FIFO,
// a device) is refused without blocking on the open, and so is a file above `max_bytes`.
[[nodiscard]] Result<std::string, IoError> read_file(const std::filesystem::path& path, std::size_t max_bytes = kMaxReadBytes);
// Opens a regular file for reading the way read_file does, for readers that stream it; the
// descriptor is blocking again and closes on exec.
[[nodiscard]] Result<int, IoError> open_regular(const std::filesystem::path& path);
[[nodiscard]] Result<void, IoError> write_file(const std::filesystem::path& path, std::string_view bytes);
// Writes a temporary file of a name no other writer uses beside the target, flushes it, then
// renames it over the target, so readers only ever see the old or the new bytes whole. When
// `path` is a symbolic link its final target is replaced and the link kept. On failure the
// temporary file is removed and the error names the path of the failing step.
[[nodiscard]] Result<void, IoError> write_atomic(const std::filesystem::path& path, std::string_view bytes);
// write_atomic for a file the user named (an export): a new file is made 0666 before the umask, a
// replaced one keeps its permission bits, and anything in the place that is not a regular file (a
// folder, a FIFO, a device, or a link to one) is refused without being opened, a folder with the
// system's "Is a directory", the others naming the path. With `exclusive`
// the file is only created: where anything stands, nothing is written.
[[nodiscard]] Result<void, IoError> write_user_file(const std::filesystem::path& path, std::string_view bytes,
                                                    bool exclusive);
// Removes the temporary files that write_atomic calls on `path` left behind when their process died
// mid-write, and answers how many went. Only for callers that know no such write is under way (they
// hold the lock every writer of the file holds).
std::size_t remove_left_temporaries(const std::filesystem::path& path);
// The file a chain of symbolic links ends at (the path itself when it is no link); links of more
// than 40 hops are left as they are.
std::filesystem::path final_target(const std::filesystem::path& path);

// An exclusive lock (flock) held across processes until destroyed.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&& o) noexcept;
  ~FileLock();
  bool held() const { return fd_ >= 0; }

  // Locks the file at `path`, creating it (mode 0600) when missing.
  [[nodiscard]] static Result<FileLock, IoError> on_file(const std::filesystem::path& path);
  // As on_file without waiting: nothing when another open file holds the lock.
  [[nodiscard]] static Result<std::optional<FileLock>, IoError> try_on_file(const std::filesystem::path& path);
  // Locks a folder itself, which creates nothing in it.
  [[nodiscard]] static Result<FileLock, IoError> on_folder(const std::filesystem::path& dir);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  [[nodiscard]] static Result<FileLock, IoError> take(const std::filesystem::path& path, int fd);
  int fd_ = -1;
};
[[nodiscard]] Result<void, IoError> create_dirs(const std::filesystem::path& dir);

// The path's status, following symbolic links; any failure counts as "does not exist".
bool exists_following(const std::filesystem::path& path);
bool is_dir_following(const std::filesystem::path& path);

}  // namespace vorbellix::core::fs
