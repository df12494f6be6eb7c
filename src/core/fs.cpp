/*
 * Reads, writes and locks files through POSIX calls, handing each failure back as an IoError built
 * from errno. Replacing writes go through one path: links are resolved to the final target, a
 * temporary file is made beside it, filled, flushed and closed, and only then moved into place.
 * Locks are tied to an open descriptor that one FileLock owns, so closing it gives the lock up.
 * Since later calls may overwrite errno, it is read or saved before any clean-up.
 */
#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/try.hpp"

namespace vorbellix::core::fs {

namespace stdfs = std::filesystem;

std::string io_text(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category())
    return std::strerror(code.value());
  return code.message();
}

// A `detail` replaces the system's text; `code` still tells callers the kind of fault.
std::string IoError::message() const { return detail.empty() ? io_text(code) : detail; }

namespace {

std::error_code os_error(int e) { return std::error_code(e, std::system_category()); }
IoError os_fault(const stdfs::path& path, int e) { return IoError{path, os_error(e), {}}; }

}  // namespace

Result<int, IoError> open_regular(const stdfs::path& path) {
  // O_NONBLOCK keeps a FIFO in the file's place from stalling the open until a writer comes.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_fault(path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may change errno, so the cause is kept first.
    const int e = errno;
    ::close(fd);
    return std::unexpected(os_fault(path, e));
  }
  // The check is made on the open descriptor, not the path, so the file judged is the one that
  // will be read even if the name is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A folder opens for reading without error, so it has to be turned away here.
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_fault(path, EISDIR));
    return std::unexpected(IoError{path, os_error(EINVAL), "not a regular file"});
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<std::string, IoError> read_file(const stdfs::path& path, std::size_t max_bytes) {
  auto opened = VX_TRY(open_regular(path));
  const int fd = opened;
  auto too_large = [&] {
    ::close(fd);
    return std::unexpected(
        IoError{path, os_error(EFBIG), fmt::format("the file is larger than the {} bytes allowed for it", max_bytes)});
  };
  struct stat st {};
  // Refuses a large file before reading any of it. If fstat fails, the zeroed size merely reserves
  // nothing and the loop's own check still holds the limit.
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(os_fault(path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (out.size() > max_bytes) return too_large();
  }
  ::close(fd);
  return out;
}

namespace {

// write() may take fewer bytes than asked: of 10 bytes with 4 taken, the next round offers the
// remaining 6. A signal before anything was written just repeats the call.
Result<void, IoError> write_all(int fd, const stdfs::path& path, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_fault(path, errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

constexpr std::size_t kTemporaryHexDigits = 12;
constexpr std::string_view kTemporarySuffix = ".tmp";

// Must match the names create_temporary makes. For "a.json" the length is 6 + 1 + 12 + 4 = 23, as
// in "a.json.0123456789ab.tmp"; upper-case hex digits do not match.
bool is_temporary_of(std::string_view name, std::string_view target_name) {
  if (name.size() != target_name.size() + 1 + kTemporaryHexDigits + kTemporarySuffix.size()) return false;
  if (!name.starts_with(target_name) || name[target_name.size()] != '.' || !name.ends_with(kTemporarySuffix))
    return false;
  const auto hex = name.substr(target_name.size() + 1, kTemporaryHexDigits);
  return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "<name>.<12 hex>.tmp" beside `target`, created exclusively so that no two writers share it.
Result<std::pair<int, stdfs::path>, IoError> create_temporary(const stdfs::path& target, mode_t mode = 0644) {
  // Only a name already taken is worth another random one; after nine tries, or on any other
  // error, the fault is returned.
  for (int attempt = 0;; ++attempt) {
    // Six bytes print as the twelve digits of kTemporaryHexDigits; change both together, or
    // left-over files are no longer recognised.
    std::uint8_t r[6];
    ids::random_bytes(r, sizeof r);
    const stdfs::path tmp = target.parent_path() /
        fmt::format("{}.{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}.tmp", target.filename().string(), r[0], r[1], r[2], r[3], r[4], r[5]);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair{fd, tmp};
    if (errno != EEXIST || attempt >= 8) return std::unexpected(os_fault(tmp, errno));
  }
}

}  // namespace

Result<void, IoError> write_file(const stdfs::path& path, std::string_view bytes) {
  // Writes in place: the old content is gone once the open succeeds, so a reader may see part of
  // the text and a later failure does not bring the old bytes back. Use write_atomic where that
  // matters.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_fault(path, errno));
  if (auto w = write_all(fd, path, bytes); !w) {
    ::close(fd);
    return w;
  }
  // Some file systems report a failed write only at close, so its result counts.
  if (::close(fd) != 0) return std::unexpected(os_fault(path, errno));
  return {};
}

std::size_t remove_left_temporaries(const stdfs::path& path) {
  // The temporaries lie beside the file a link leads to, not beside the link, so the same
  // resolution as in write_atomic is needed.
  const stdfs::path target = final_target(path);
  const std::string name = target.filename().string();
  // A bare file name has an empty parent, which cannot be listed.
  const stdfs::path dir = target.parent_path().empty() ? stdfs::path(".") : target.parent_path();
  std::size_t removed = 0;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_temporary_of(it->path().filename().string(), name)) continue;
    // Only a plain file of the writer's own making; a link or a folder of that name stays.
    std::error_code kind;
    // is_regular_file follows links, so a link to a plain file passes it and needs the second
    // test.
    if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
    std::error_code gone;
    if (stdfs::remove(it->path(), gone)) ++removed;
  }
  return removed;
}

stdfs::path final_target(const stdfs::path& path) {
  stdfs::path p = path;
  for (int hop = 0; hop < 40; ++hop) {
    std::error_code ec;
    // A link to a missing file still resolves: the missing path is returned, and a write then
    // creates the file there.
    if (!stdfs::is_symlink(p, ec)) return p;
    const stdfs::path next = stdfs::read_symlink(p, ec);
    if (ec) return p;
    // A relative link counts from the folder that holds it: "/cfg/s.json" pointing to
    // "real/s.json" becomes "/cfg/real/s.json".
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return path;
}

namespace {

enum class Place { Replace, CreateOnly };

// Moves the finished temporary file to `target`; CreateOnly never replaces what stands there.
int place_temporary(const stdfs::path& tmp, const stdfs::path& target, Place place) {
  // rename() works only within one file system, which is why the temporary file is made in the
  // target's own folder.
  if (place == Place::Replace) return ::rename(tmp.c_str(), target.c_str());
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two errors mean the flag is unsupported; others, such as EEXIST, are the real
  // answer.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the no-replace rename: a hard link is made only where no name stands.
  if (::link(tmp.c_str(), target.c_str()) != 0) return -1;
  ::unlink(tmp.c_str());
  return 0;
}

// The temporary file beside `target` is written, flushed, given `keep_mode` when there is one, and
// put in the target's place; on any failure it is removed and the target is as it was.
Result<void, IoError> write_beside(const stdfs::path& path, const stdfs::path& target, std::string_view bytes,
                                   mode_t mode, std::optional<mode_t> keep_mode, Place place) {
  auto created = VX_TRY(create_temporary(target, mode));
  const auto [fd, tmp] = created;
  auto fail = [&, tmp = tmp](IoError e) {
    std::error_code ignore;
    stdfs::remove(tmp, ignore);
    return std::unexpected(std::move(e));
  };
  if (auto w = write_all(fd, tmp, bytes); !w) {
    ::close(fd);
    return fail(w.error());
  }
  // The mode given to open() is narrowed by the umask, while fchmod sets the kept bits exactly.
  // The flush comes before the rename so that the target's name does not come to stand for bytes
  // not yet on disk.
  if ((keep_mode && ::fchmod(fd, *keep_mode) != 0) || ::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(os_fault(tmp, e));
  }
  if (::close(fd) != 0) return fail(os_fault(tmp, errno));
  // From here the fault names the path the caller gave, not the temporary file.
  if (place_temporary(tmp, target, place) != 0) return fail(os_fault(path, errno));
  return {};
}

}  // namespace

Result<void, IoError> write_atomic(const stdfs::path& path, std::string_view bytes) {
  // With no mode to keep, a replaced file ends up with 0644 less the umask, whatever it had
  // before.
  return write_beside(path, final_target(path), bytes, 0644, std::nullopt, Place::Replace);
}

Result<void, IoError> write_user_file(const stdfs::path& path, std::string_view bytes, bool exclusive) {
  const stdfs::path target = final_target(path);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    // Tested before the kind of file, so an exclusive save onto a folder reports EEXIST rather
    // than EISDIR.
    if (exclusive) return std::unexpected(os_fault(path, EEXIST));
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_fault(path, EISDIR));
    if (!S_ISREG(st.st_mode))
      return std::unexpected(IoError{path, os_error(EINVAL),
                                     fmt::format("{} is not a regular file; save under another name", path.string())});
    // The mask drops the file type: 0100640 becomes 0640.
    return write_beside(path, target, bytes, 0666, st.st_mode & 07777, Place::Replace);
  }
  // Only ENOENT means the name is free; a folder that may not be searched, for one, is an error.
  if (errno != ENOENT) return std::unexpected(os_fault(path, errno));
  // A file may appear after the stat above, so an exclusive save relies on CreateOnly to refuse it
  // at the final step.
  return write_beside(path, target, bytes, 0666, std::nullopt, exclusive ? Place::CreateOnly : Place::Replace);
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // Gives up the lock held so far; the source is left at -1 so that its destructor does not
    // close the descriptor taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Call it directly with the result of open(), since a negative `fd` is explained by the errno
// still standing. The FileLock is made before the wait, so every failure after it closes the
// descriptor.
Result<FileLock, IoError> FileLock::take(const stdfs::path& path, int fd) {
  if (fd < 0) return std::unexpected(os_fault(path, errno));
  FileLock lock(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(os_fault(path, errno));
  }
  return lock;
}

Result<FileLock, IoError> FileLock::on_file(const stdfs::path& path) {
  return take(path, ::open(path.c_str(), O_RDWR | O_CREAT | O_NOCTTY | O_CLOEXEC, 0600));
}

Result<std::optional<FileLock>, IoError> FileLock::try_on_file(const stdfs::path& path) {
  // Opened without O_TRUNC, so locking an existing file leaves its content alone.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_fault(path, errno));
  FileLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // A lock held elsewhere is an ordinary answer, not a fault: the empty optional is returned and
    // `lock` closes the descriptor on the way out.
    if (errno == EWOULDBLOCK) return std::optional<FileLock>{};
    if (errno != EINTR) return std::unexpected(os_fault(path, errno));
  }
  return std::optional<FileLock>(std::move(lock));
}

Result<FileLock, IoError> FileLock::on_folder(const stdfs::path& dir) {
  // O_DIRECTORY makes the open fail on anything but a folder; flock needs no write access, so
  // read-only is enough.
  return take(dir, ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

Result<void, IoError> create_dirs(const stdfs::path& dir) {
  std::error_code ec;
  // Makes missing parents too; a folder that already exists is a success.
  stdfs::create_directories(dir, ec);
  if (ec) return std::unexpected(IoError{dir, ec, {}});
  return {};
}

bool exists_following(const stdfs::path& path) {
  struct stat st {};
  // stat follows links, so a link whose target is missing counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

bool is_dir_following(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace vorbellix::core::fs
