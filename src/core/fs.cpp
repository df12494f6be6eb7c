#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace vorbellix::core::fs {

namespace stdfs = std::filesystem;

std::string io_text(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category())
    return fmt::format("{} (os error {})", std::strerror(code.value()), code.value());
  return code.message();
}

std::string IoError::message() const { return io_text(code); }

Result<std::string, IoError> read_file(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError{path, std::error_code(errno, std::system_category())});
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(IoError{path, std::error_code(e, std::system_category())});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {
Result<void, IoError> write_fd(const stdfs::path& path, std::string_view bytes, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(IoError{path, std::error_code(errno, std::system_category())});
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(IoError{path, std::error_code(e, std::system_category())});
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(IoError{path, std::error_code(e, std::system_category())});
  }
  if (::close(fd) != 0) return std::unexpected(IoError{path, std::error_code(errno, std::system_category())});
  return {};
}
}  // namespace

Result<void, IoError> write_file(const stdfs::path& path, std::string_view bytes) {
  return write_fd(path, bytes, false);
}

Result<void, IoError> write_atomic(const stdfs::path& path, std::string_view bytes, const stdfs::path& tmp) {
  if (auto r = write_fd(tmp, bytes, true); !r) {
    std::error_code ignore;
    stdfs::remove(tmp, ignore);
    return r;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    std::error_code ignore;
    stdfs::remove(tmp, ignore);
    return std::unexpected(IoError{path, std::error_code(e, std::system_category())});
  }
  return {};
}

Result<void, IoError> write_atomic(const stdfs::path& path, std::string_view bytes) {
  return write_atomic(path, bytes, stdfs::path(path.string() + ".tmp"));
}

Result<void, IoError> create_dirs(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return std::unexpected(IoError{dir, ec});
  return {};
}

bool exists_following(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_dir_following(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace vorbellix::core::fs
