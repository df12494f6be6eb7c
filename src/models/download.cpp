/*
 * Fetches model files over HTTP into the models folder and gives each its final name only once its
 * SHA-256 matches. The public download calls lead to download_model_files, which claims the model,
 * checks the disk space and runs fetch_file for each file not yet in place. There a FileTransfer
 * passes every chunk to the partial file, the digest and the progress count, and a later attempt
 * resumes from that partial file. The DownloadSlot admits one reported download at a time, while
 * writing_ keeps two callers from writing the same model.
 */
#include "models/download.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/sha256.hpp"
#include "core/try.hpp"
#include "models/integrity.hpp"
#include "net/http.hpp"
#include "net/status.hpp"

namespace vorbellix::models::download {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::models::download";
constexpr std::size_t kReadBlock = 8192;

// Stops at the largest value instead of wrapping, so a huge size cannot turn into a small one and
// slip past the space check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A file descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    close();
    fd_ = fd;
  }
  // Closes now; the error of close, or 0.
  int close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    // Cleared even when close fails, so a descriptor number the system may have given out again is
    // never closed twice. The destructor then has nothing left to do.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// A write may take only part of the bytes, so the rest is offered again until none is left. After
// a failure errno is left as it was for the caller to read.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Feeds the first `length` bytes of the file to the digest in 8 KiB reads; the errno of a failure.
int hash_prefix(const fs::path& path, std::uint64_t length, core::Sha256& digest) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  char buf[kReadBlock];
  while (length > 0) {
    // Reads no further than the requested length, even if the file is longer: 10000 bytes are read
    // as at most 8192 and then the remaining 1808.
    const ssize_t n = ::read(fd.get(), buf, static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof buf)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // shorter than it was a moment ago
    digest.update(std::string_view(buf, static_cast<std::size_t>(n)));
    length -= static_cast<std::uint64_t>(n);
  }
  return 0;
}

// The bytes a file of the model already has: all of them when the final file exists, else the
// partial file's length when it is shorter than the file.
std::uint64_t bytes_present(const fs::path& final_path, std::uint64_t size) { return partial_len(final_path, size); }

// Gives the claim back on every way out of download_model_files. The set pointer stays null until
// the id has really been inserted, so a caller refused as busy does not erase the claim of the one
// still writing.
struct WritingClaim {
  core::Guarded<std::set<std::string, std::less<>>>* set;
  std::string id;
  ~WritingClaim() {
    if (set) set->lock_ignoring_poison()->erase(id);
  }
};

}  // namespace

// The two numbers are used by NoSpace alone. For the other kinds the text field holds what the
// message needs: a path, a file name, a model id or name, or the network error itself.
DownloadError DownloadError::no_space(std::uint64_t needed, std::uint64_t available) {
  return {Kind::NoSpace, needed, available, {}, {}};
}
DownloadError DownloadError::network(std::string text) { return {Kind::Network, 0, 0, std::move(text), {}}; }
DownloadError DownloadError::checksum(std::string filename) { return {Kind::Checksum, 0, 0, std::move(filename), {}}; }
DownloadError DownloadError::cancelled() { return {Kind::Cancelled, 0, 0, {}, {}}; }
DownloadError DownloadError::io(const fs::path& path, std::string detail) {
  return {Kind::Io, 0, 0, path.string(), std::move(detail)};
}
DownloadError DownloadError::busy(std::string model_id) { return {Kind::Busy, 0, 0, std::move(model_id), {}}; }
DownloadError DownloadError::unreachable(std::string model_name) {
  return {Kind::Unreachable, 0, 0, std::move(model_name), {}};
}

std::string DownloadError::message() const { return fmt_download_error(*this); }

std::string fmt_download_error(const DownloadError& e) {
  switch (e.kind) {
    case DownloadError::Kind::NoSpace:
      return fmt::format("not enough disk space: {} bytes needed, {} available", e.needed, e.available);
    case DownloadError::Kind::Network: return fmt::format("network error: {}", e.text);
    case DownloadError::Kind::Checksum: return fmt::format("{} failed its checksum and was discarded", e.text);
    case DownloadError::Kind::Cancelled: return "cancelled";
    case DownloadError::Kind::Io: return fmt::format("could not write {}: {}", e.text, e.detail);
    case DownloadError::Kind::Busy: return fmt::format("{} is already downloading", e.text);
    case DownloadError::Kind::Unreachable:
      return fmt::format(
          "{} could not be downloaded: this computer could not reach the download server. Check the internet "
          "connection, then try again.",
          e.text);
  }
  return e.text;
}

// The folder may not exist yet, so the search climbs to the nearest ancestor that does: for /a/b/c
// with only /a present, the space of /a is returned. Errors other than a missing path end it at
// once.
std::expected<std::uint64_t, std::error_code> available_space(const fs::path& path) {
  fs::path at = path;
  for (;;) {
    struct statvfs st {};
    if (::statvfs(at.c_str(), &st) == 0) {
      // f_bavail counts the blocks an ordinary user may take, without those reserved for root, and
      // is measured in units of f_frsize.
      const auto blocks = static_cast<std::uint64_t>(st.f_bavail);
      const auto frag = static_cast<std::uint64_t>(st.f_frsize);
      if (frag != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / frag)
        return std::numeric_limits<std::uint64_t>::max();
      return blocks * frag;
    }
    const int err = errno;
    if (err != ENOENT && err != ENOTDIR) return std::unexpected(std::error_code(err, std::generic_category()));
    // Stops at the root, which is its own parent, and at a relative path with no parent left;
    // otherwise the loop would never end.
    if (!at.has_parent_path() || at.parent_path() == at) return std::unexpected(std::error_code(err, std::generic_category()));
    at = at.parent_path();
  }
}

// The suffix is appended, not swapped: model.bin becomes model.bin.part. The partial file lies in
// the same folder as the final one, so the later rename stays within one file system.
fs::path partial_file_path(const fs::path& final_path) {
  fs::path p = final_path;
  p += ".part";
  return p;
}

// Returns how much can be kept, never more than expected. With 1000 expected, a partial file of
// 400 gives 400; one of 1000 or more gives 0 and is fetched afresh, as it has no fitting length to
// resume from.
std::uint64_t partial_len(const fs::path& final_path, std::uint64_t expected) {
  std::error_code ec;
  if (integrity::in_place(final_path, expected)) return expected;
  const auto len = fs::file_size(partial_file_path(final_path), ec);
  if (ec || len >= expected) return 0;
  return len;
}

// Returns the number of bytes still to fetch, so 0 means complete. Paths and files are paired by
// index and must have the same order. The subtraction cannot wrap, because bytes_present never
// exceeds the file's size.
std::uint64_t model_files_status(const CatalogModel& model) {
  const auto paths = registry::model_dir(model);
  std::uint64_t missing = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto size = model.files[i].size_bytes;
    missing = saturating_add(missing, size - bytes_present(paths[i], size));
  }
  return missing;
}

// A file that cannot be read is an error, while a wrong digest is simply false. The comparison is
// by exact text, so the expected value must be written the way Sha256::hex writes it.
std::expected<bool, std::error_code> file_has_sha256(const fs::path& path, std::string_view expected) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(ec);
  core::Sha256 digest;
  if (const int err = hash_prefix(path, size, digest)) return std::unexpected(std::error_code(err, std::generic_category()));
  return digest.hex() == expected;
}

void emit_progress(ProgressReporter& reporter, std::uint64_t downloaded, std::uint64_t total) {
  // Events are at least one percent apart, and at least one byte. With a total of 5000 the step is
  // 50: after 100 was sent, 149 is held back and 150 goes out. Reaching the total is always
  // reported.
  const std::uint64_t step = total / 100 > 1 ? total / 100 : 1;
  if (downloaded != total && downloaded < saturating_add(reporter.last_sent, step)) return;
  reporter.last_sent = downloaded;
  if (reporter.emit)
    reporter.emit(kProgressEvent,
                  {{"model_id", reporter.model_id}, {"downloaded_bytes", downloaded}, {"total_bytes", total}});
}

// Trailing slashes are removed because fetch_file puts its own slash after the base.
Downloads::Downloads(std::string hub_base, FreeSpace free_space, net::AnswerLimits limits)
    : hub_base_(std::move(hub_base)), free_space_(std::move(free_space)), limits_(limits) {
  while (hub_base_.ends_with('/')) hub_base_.pop_back();
}

// The slot holds the id of the model being downloaded, and that id is named when a second request
// is refused. Whoever succeeds here must call end_download, also after a failed download.
std::expected<void, std::string> begin_download(DownloadSlot& slot, std::string_view model_id) {
  auto held = slot.lock();
  if (!held) return std::unexpected(std::string("download lock poisoned"));
  if (**held) return std::unexpected(fmt::format("{} is already downloading", ***held));
  **held = std::string(model_id);
  return {};
}

void end_download(DownloadSlot& slot) {
  if (auto held = slot.lock()) **held = std::nullopt;
}

std::optional<DownloadError> Downloads::check_space(const fs::path& at, std::uint64_t to_fetch) const {
  // Nothing to fetch needs no room.
  if (to_fetch == 0) return std::nullopt;
  // The margin is added only when there is something to fetch, so a complete model passes even on
  // a full disk.
  const std::uint64_t needed = saturating_add(to_fetch, kSpaceMargin);
  const auto free = free_space_ ? free_space_(at) : std::expected<std::uint64_t, std::error_code>(std::unexpected(std::error_code()));
  // Only a known shortage stops the download. If the free space cannot be read, it goes ahead and
  // a full disk shows up as a write error.
  if (free && *free < needed) return DownloadError::no_space(needed, *free);
  return std::nullopt;
}

std::expected<void, DownloadError> Downloads::download_model_files(const CatalogModel& model,
                                                                   const std::atomic<bool>& cancel,
                                                                   ProgressReporter* progress) {
  WritingClaim claim{nullptr, std::string(model.id)};
  {
    auto writing = writing_.lock_ignoring_poison();
    // This guards calls that do not use the slot as well. Two writers on the same partial file
    // would mix their bytes, so the second one is refused at once.
    if (!writing->insert(claim.id).second) return std::unexpected(DownloadError::busy(claim.id));
    claim.set = &writing_;
  }

  const fs::path folder = registry::model_folder(model);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(DownloadError::io(folder, ec.message()));

  const auto paths = registry::model_dir(model);
  // Only the missing bytes are counted, so a nearly finished download does not ask for the room of
  // the whole model again.
  if (auto e = check_space(folder, model_files_status(model))) return std::unexpected(*e);

  const std::uint64_t total = model.size_bytes();
  // Starts from what is already on disk, so a resumed download reports its progress from there and
  // not from zero.
  std::uint64_t downloaded = 0;
  for (std::size_t i = 0; i < paths.size(); ++i)
    downloaded = saturating_add(downloaded, bytes_present(paths[i], model.files[i].size_bytes));
  if (progress) emit_progress(*progress, std::min(downloaded, total), total);

  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Files in place were counted above and are skipped. When a later file fails, those already
    // finished stay, and the next attempt goes on from there.
    if (integrity::in_place(paths[i], model.files[i].size_bytes)) continue;
    if (auto r = fetch_file(model, model.files[i], paths[i], downloaded, total, cancel, progress); !r) return r;
  }
  return {};
}

namespace {

// One file's transfer into its partial file, resumed where a partial file of fitting length
// stopped: the stream handler's steps and the state they share.
class FileTransfer {
 public:
  // The partial length is measured before the request is made, because the Range header and the
  // resume decision in open must use the same number.
  FileTransfer(const registry::ModelFile& file, const fs::path& final_path, std::uint64_t& downloaded,
               std::uint64_t total, const std::atomic<bool>& cancel, ProgressReporter* progress)
      : file_(file),
        filename_(file.filename),
        part_(partial_file_path(final_path)),
        offset_(partial_len(final_path, file.size_bytes)),
        downloaded_(downloaded),
        total_(total),
        cancel_(cancel),
        progress_(progress) {}

  const std::string& filename() const { return filename_; }
  const fs::path& part() const { return part_; }
  std::uint64_t offset() const { return offset_; }
  const std::optional<DownloadError>& failure() const { return failure_; }
  bool cancelled() const { return cancelled_; }

  // The callbacks capture this, so the transfer must stay alive and in place until the stream has
  // ended.
  net::StreamHandler handler() {
    net::StreamHandler handler;
    handler.on_open = [this](const net::ResponseHead& head) { return open(head); };
    handler.on_chunk = [this](std::string_view piece) { return chunk(piece); };
    return handler;
  }

  // After the stream: the partial file closed (made, for an empty body) and checked against the
  // file's digest; one that fails it is removed.
  std::expected<void, DownloadError> finish() {
    // An empty body never opened the partial file.
    if (out_.get() < 0) {
      out_.reset(::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (out_.get() < 0) return std::unexpected(DownloadError::io(part_, errno_text(errno)));
    }
    // Close is checked because some file systems report a failed write only then.
    if (const int err = out_.close()) return std::unexpected(DownloadError::io(part_, errno_text(err)));
    // The digest covers the resumed bytes as well as the new ones, so a stream that ended early
    // also fails here. The partial file is removed, or the next attempt would resume from the same
    // bad bytes.
    if (digest_.hex() != file_.sha256) {
      std::error_code ignored;
      fs::remove(part_, ignored);
      return std::unexpected(DownloadError::checksum(filename_));
    }
    return {};
  }

 private:
  bool open(const net::ResponseHead& head) {
    // Only status 206 means the server continues from the offset. Any other answer is taken as
    // starting at the first byte, and appending that to the partial file would spoil it.
    const bool resume = offset_ > 0 && head.status == 206;
    // Restarting also corrects the shared count: with 700 bytes counted, 400 of them from this
    // partial file, it falls back to 300.
    if (offset_ > 0 && !resume) {
      core::log::warn(kTarget, "{} did not honour Range; restarting it", filename_);
      std::error_code ignored;
      fs::remove(part_, ignored);
      // The discarded bytes were counted as present; they are fetched again.
      downloaded_ -= std::min(downloaded_, offset_);
      offset_ = 0;
    }
    // Truncating is left out only when resuming, where the bytes already on disk must survive.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (resume ? 0 : O_TRUNC);
    out_.reset(::open(part_.c_str(), flags, 0666));
    if (out_.get() < 0) return fail(errno);
    if (resume) {
      // New bytes must be written after the old ones, since the file is not opened for appending
      // and would otherwise start at zero.
      if (::lseek(out_.get(), static_cast<off_t>(offset_), SEEK_SET) < 0) return fail(errno);
      // The bytes already on disk go into the digest once; the rest is hashed as it arrives.
      if (const int err = hash_prefix(part_, offset_, digest_)) return fail(err);
    }
    held_ = offset_;
    return true;
  }

  bool chunk(std::string_view piece) {
    // The partial file is left in place on cancel, so the next download of the model can resume
    // from it.
    if (cancel_.load(std::memory_order_acquire)) {
      cancelled_ = true;
      return false;
    }
    // Whatever the hub sends past the file's size is not the file: the digest judges what came
    // before it.
    const bool whole = file_.size_bytes - std::min(held_, file_.size_bytes) <= piece.size();
    // With a size of 1000 and 900 held, a piece of 300 is cut to its first 100 bytes. held_ then
    // equals the size and the transfer is complete.
    if (whole) piece = piece.substr(0, static_cast<std::size_t>(file_.size_bytes - std::min(held_, file_.size_bytes)));
    if (!write_all(out_.get(), piece)) return fail(errno);
    digest_.update(piece);
    held_ += piece.size();
    // Counted only after the write succeeded, so progress never includes bytes that did not reach
    // the file.
    downloaded_ = saturating_add(downloaded_, piece.size());
    if (progress_) emit_progress(*progress_, std::min(downloaded_, total_), total_);
    // False asks for no more data. Neither failure_ nor cancelled_ is set here, which is how
    // fetch_file tells a finished file from the other two stops.
    return !whole;
  }

  // Keeps the error for fetch_file and returns false, so a callback can stop the stream by
  // returning this call.
  bool fail(int err) {
    failure_ = DownloadError::io(part_, errno_text(err));
    return false;
  }

  // This reference, the byte count and the cancel flag belong to the caller and must outlive the
  // transfer.
  const registry::ModelFile& file_;
  const std::string filename_;
  const fs::path part_;
  std::uint64_t offset_;  // bytes a resumed file had
  std::uint64_t& downloaded_;
  const std::uint64_t total_;
  const std::atomic<bool>& cancel_;
  ProgressReporter* progress_;
  std::optional<DownloadError> failure_;
  bool cancelled_ = false;
  // Bytes of the file on disk: what a resumed file had, then what arrives.
  std::uint64_t held_ = 0;
  Fd out_;
  core::Sha256 digest_;
};

// A transfer that failed, in the terms the user reads.
DownloadError stream_failure(const net::HttpError& err, const std::string& filename, std::string_view model_name) {
  if (err.kind == net::HttpErrorKind::Cancelled) return DownloadError::cancelled();
  if (err.kind == net::HttpErrorKind::Status)
    return DownloadError::network(fmt::format("{} returned {}", filename, net::status_text(err.status)));
  // Only a failed connection is reported as unreachable. That message names the model and gives
  // advice, so the technical cause is kept in the log.
  if (err.kind == net::HttpErrorKind::Connect) {
    core::log::warn(kTarget, "{} could not be fetched: {}", filename, err.message());
    return DownloadError::unreachable(std::string(model_name));
  }
  return DownloadError::network(err.message());
}

}  // namespace

// Transfers one file, checks it and moves it into place. The downloaded count is shared across the
// model's files and is updated here chunk by chunk.
std::expected<void, DownloadError> Downloads::fetch_file(const CatalogModel& model, const registry::ModelFile& file,
                                                         const fs::path& final_path, std::uint64_t& downloaded,
                                                         std::uint64_t total, const std::atomic<bool>& cancel,
                                                         ProgressReporter* progress) {
  FileTransfer transfer(file, final_path, downloaded, total, cancel, progress);
  const std::string& filename = transfer.filename();

  net::HttpClient client(net::ClientOptions{std::string(kUserAgent), std::nullopt, std::nullopt});
  auto request = net::Request::get(
      fmt::format("{}/{}/resolve/{}/{}?download=true", hub_base_, model.repo, model.revision, filename));
  if (limits_.idle) request.idle_timeout = limits_.idle;
  // The client gets the flag in addition to the test in chunk, which only runs when data arrives.
  request.with_cancel_when([&cancel] { return cancel.load(std::memory_order_acquire); });
  if (const std::uint64_t offset = transfer.offset(); offset > 0) {
    // The offset is the first byte still missing: with 400 bytes on disk, numbered 0 to 399, the
    // request asks for "bytes=400-".
    request.header("Range", fmt::format("bytes={}-", offset));
    core::log::info(kTarget, "resuming {} at {} bytes", filename, offset);
  }

  auto streamed = client.stream(request, transfer.handler());
  // What the transfer recorded is read before the stream's result. A disk error or a cancel stops
  // the stream from inside a callback, and should be reported as itself and not as a network
  // failure.
  if (transfer.failure()) return std::unexpected(*transfer.failure());
  if (transfer.cancelled()) return std::unexpected(DownloadError::cancelled());
  if (!streamed) return std::unexpected(stream_failure(streamed.error(), filename, model.name));
  // The digest check must come before the rename: a file under its final name counts as present
  // and is not fetched again.
  VX_TRY(transfer.finish());
  std::error_code ec;
  fs::rename(transfer.part(), final_path, ec);
  if (ec) return std::unexpected(DownloadError::io(final_path, ec.message()));
  core::log::info(kTarget, "{} downloaded and verified", filename);
  return {};
}

// All ids are looked up before anything is fetched, so one unknown id refuses the whole bundle and
// leaves the disk untouched.
std::expected<void, std::string> Downloads::download_bundle(DownloadSlot& slot, std::atomic<bool>& cancel,
                                                            std::span<const std::string> model_ids, const Emit& emit,
                                                            const Lookup& find) {
  std::vector<const CatalogModel*> models;
  for (const auto& id : model_ids) {
    const auto* m = find(id);
    if (!m) return std::unexpected(fmt::format("unknown model {}", id));
    models.push_back(m);
  }
  struct Retained {
    const CatalogModel* model;
    std::uint64_t to_fetch;
  };
  std::vector<Retained> retained;
  std::uint64_t to_fetch = 0;
  for (const auto* m : models) {
    const auto missing = model_files_status(*m);
    if (missing == 0) continue;
    // A model listed twice is kept once; otherwise its missing bytes would be added twice and
    // could fail the space check without need.
    if (std::any_of(retained.begin(), retained.end(), [&](const Retained& r) { return r.model->id == m->id; }))
      continue;
    retained.push_back({m, missing});
    to_fetch = saturating_add(to_fetch, missing);
  }
  // Checks the sum for all models up front, so a bundle that cannot fit fails before its first
  // byte. download_model_files checks each model again when its turn comes.
  if (auto e = check_space(registry::models_root(), to_fetch)) return std::unexpected(e->message());
  cancel.store(false, std::memory_order_release);

  for (const auto& r : retained) {
    // The slot is taken anew for each model, so it names the one in progress. The first failure
    // ends the bundle, and models already finished stay on disk.
    VX_TRY(begin_download(slot, r.model->id));
    ProgressReporter progress{std::string(r.model->id), r.model->size_bytes(), 0, emit};
    auto done = download_model_files(*r.model, cancel, &progress);
    // Released before the result is looked at, so a failed download does not leave the slot taken.
    end_download(slot);
    if (!done) return std::unexpected(done.error().message());
  }
  fetch_voice_activity_model();
  return {};
}

std::expected<void, std::string> Downloads::download_model(DownloadSlot& slot, std::atomic<bool>& cancel,
                                                           std::string_view model_id, const Emit& emit,
                                                           const Lookup& find) {
  const auto* m = find(model_id);
  if (!m) return std::unexpected(fmt::format("unknown model {}", model_id));
  VX_TRY(begin_download(slot, m->id));
  // Cleared only after the slot is ours; a request refused as busy must not wipe out a cancel
  // meant for the running download.
  cancel.store(false, std::memory_order_release);
  ProgressReporter progress{std::string(m->id), m->size_bytes(), 0, emit};
  auto done = download_model_files(*m, cancel, &progress);
  end_download(slot);
  if (!done) return std::unexpected(done.error().message());
  fetch_voice_activity_model();
  return {};
}

void Downloads::fetch_voice_activity_model() {
  // Does nothing when the model is already there, so it can run after each successful download.
  if (registry::has_voice_activity_model()) return;
  // Without it dictation only loses its silence stop and read-ahead, so the model asked for stands.
  if (auto done = download_unregistered(std::span<const CatalogModel>(&registry::voice_activity_model(), 1)); !done)
    core::log::warn(kTarget, "the voice-activity model was not fetched: {}", done.error());
}

// Runs without a slot, progress events or a way to cancel, and stops at the first model that
// fails. The claim in download_model_files still applies, so it can be refused as busy.
std::expected<void, std::string> Downloads::download_unregistered(std::span<const CatalogModel> models) {
  const std::atomic<bool> never_cancelled{false};
  for (const auto& m : models)
    if (auto done = download_model_files(m, never_cancelled, nullptr); !done)
      return std::unexpected(done.error().message());
  return {};
}

std::expected<void, std::string> Downloads::download_refine_models() { return download_unregistered(registry::refine_models()); }

std::expected<void, std::string> Downloads::download_voice_model() {
  return download_unregistered(std::span<const CatalogModel>(&registry::voice_model(), 1));
}

}  // namespace vorbellix::models::download
