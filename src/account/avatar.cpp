/*
 * Fetches, checks and stores account pictures. A provider photo passes the user id and URL checks
 * in download_provider_photo, then PhotoClient::fetch, where curl callbacks share one
 * PhotoTransfer per request and refuse a peer or stop an oversized body. A picked file takes the
 * other path, from pick_avatar through save_custom_avatar, which compares its name with its
 * leading bytes. Both paths write a complete temporary file beside the target and rename it into
 * place. The changed account view is sent only after that, so listeners hear of a picture that is
 * already on disk.
 */
#include "account/avatar.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>

#include "account/runtime.hpp"
#include "account/session.hpp"
#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/try.hpp"
#include "net/curl_library.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/shell.hpp"
#include "text/utf8.hpp"

namespace vorbellix::account::avatar {

namespace {

using commands::AccountCommandError;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// ---- addresses ----------------------------------------------------------------------------------

bool refused_v4(const std::uint8_t a[4]) {
  if (a[0] == 0) return true;                                // this network, unspecified
  if (a[0] == 127) return true;                              // loopback
  if (a[0] == 10) return true;                               // private
  // The mask keeps the upper four bits of the second byte: 172.31.x.x gives 31 & 0xF0 = 16 and is
  // refused, while 172.32.x.x gives 32 and passes.
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return true;       // private 172.16/12
  if (a[0] == 192 && a[1] == 168) return true;               // private
  if (a[0] == 169 && a[1] == 254) return true;               // link-local
  return false;
}

bool refused_v6(const std::uint8_t a[16]) {
  static constexpr std::uint8_t kZero[16] = {};
  if (std::memcmp(a, kZero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return true;  // unspecified, loopback
  // Dropping the lowest bit makes both 0xFC and 0xFD match, which is the whole /7.
  if ((a[0] & 0xFE) == 0xFC) return true;                                          // unique-local fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;                          // link-local fe80::/10
  // IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d) forms reach the IPv4 address.
  const bool mapped = std::memcmp(a, kZero, 10) == 0 && a[10] == 0xFF && a[11] == 0xFF;
  const bool compatible = std::memcmp(a, kZero, 12) == 0;
  if (mapped || compatible) return refused_v4(a + 12);
  return false;
}

std::string peer_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
}

// Hands the raw address bytes to the check of their family. A family that is neither IPv4 nor IPv6
// counts as refused, since nothing here can judge it.
bool refused_sockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return refused_v4(reinterpret_cast<const std::uint8_t*>(&in->sin_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return refused_v6(reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr));
  }
  return true;
}

// ---- one photo request ----------------------------------------------------------------------------

struct PhotoTransfer {
  const net::curl::Library* curl = nullptr;
  // Null without a test route; then no peer is exempt from the address check.
  const std::vector<std::string>* admitted = nullptr;
  // Doubles as a flag: once it is not empty, fetch reports a refused connection.
  std::string refused_peer;
  CURL* handle = nullptr;
  std::string body;
  bool too_large = false;
  // Set by photo_header at the end of the head and read by photo_write, which relies on curl
  // delivering the head before the body.
  bool success_status = false;
  // Counts dropped bytes too, so it can be larger than body.size().
  std::size_t taken = 0;
};

// curl calls this after name resolution and before connecting, so the address judged is the one
// about to be used, whatever the host name or an earlier lookup said. Returning CURL_SOCKET_BAD
// keeps curl from connecting there. A refusal also fails the whole fetch through refused_peer,
// even if curl goes on to another address of the same host.
curl_socket_t photo_open_socket(void* clientp, curlsocktype purpose, struct curl_sockaddr* address) {
  auto* t = static_cast<PhotoTransfer*>(clientp);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&address->addr);
    const std::string peer = peer_text(sa);
    const bool admitted = t->admitted && std::ranges::find(*t->admitted, peer) != t->admitted->end();
    if (!admitted && refused_sockaddr(sa)) {
      t->refused_peer = peer;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// curl passes one header line per call, and the bare line break marks the end of the head.
// Returning anything but the number of bytes received makes curl abort the transfer, so 0 is the
// way to stop it.
std::size_t photo_header(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* t = static_cast<PhotoTransfer*>(userdata);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line != "\r\n" && line != "\n") return n;
  // The head is complete: a success announcing more than the limit ends before any body byte.
  long status = 0;
  t->curl->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  // An interim 1xx answer has a head of its own and the real one follows, so nothing is decided
  // yet.
  if (status >= 100 && status < 200) return n;
  t->success_status = status >= 200 && status < 300;
  // The length stays -1 when the server announces none. Such an answer passes here, and
  // photo_write enforces the limit on the bytes that really arrive.
  curl_off_t length = -1;
  t->curl->easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (t->success_status && length > static_cast<curl_off_t>(kMaxImageBytes)) {
    t->too_large = true;
    return 0;
  }
  return n;
}

std::size_t photo_write(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* t = static_cast<PhotoTransfer*>(userdata);
  const std::size_t n = size * count;
  t->taken += n;
  // Only a success's body is kept; a redirect's or an error's is dropped as it comes.
  if (!t->success_status) return n;
  // Tested before appending, so body never exceeds the limit. With 5,242,000 bytes held, a chunk
  // of 1,000 would make 5,243,000, above 5,242,880, and the transfer ends.
  if (t->body.size() + n > kMaxImageBytes) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// Owns one easy handle and its resolver list. The handle goes first because curl does not copy the
// CURLOPT_RESOLVE list, which has to outlive the handle's use of it. Copying is disabled, as two
// owners would free both twice.
struct CurlEasy {
  explicit CurlEasy(const net::curl::Library& c) : curl(c), h(c.easy_init()) {}
  ~CurlEasy() {
    if (h) curl.easy_cleanup(h);
    if (resolve) curl.slist_free_all(resolve);
  }
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;
  const net::curl::Library& curl;
  CURL* h = nullptr;
  curl_slist* resolve = nullptr;
};

// Whether curl's own parser takes `text` as a URL.
bool parses_as_url(const net::curl::Library& c, const std::string& text) {
  std::unique_ptr<CURLU, decltype(c.url_cleanup)> u(c.url(), c.url_cleanup);
  return u && c.url_set(u.get(), CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
}

// The process id separates running processes, the counter separates calls within one process, and
// the low 24 bits of the clock make a clash with a file left by an earlier process of the same id
// unlikely. A result looks like "4242-0-1a2b3c".
std::string unique_suffix() {
  static std::atomic<std::uint64_t> next{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return fmt::format("{}-{}-{:x}", ::getpid(), next.fetch_add(1), static_cast<std::uint64_t>(now) & 0xFFFFFF);
}

// Takes the text after the last dot in lower case: "trip.old.JPG" gives "jpg". A name whose only
// dot is the first character, such as ".png", is a hidden file without an extension and gives
// none.
std::optional<std::string> picked_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return std::nullopt;
  return core::ascii::lower(ext);
}

}  // namespace

bool valid_user_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  // The loop variable is unsigned because std::isalnum is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  return true;
}

std::optional<ImageKind> image_kind(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return ImageKind::Png;
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return ImageKind::Jpeg;
  // Bytes 4 to 7 hold the RIFF chunk size, which differs from file to file, so they are skipped.
  // The length test comes first because substr throws when its start lies past the end.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return ImageKind::Webp;
  return std::nullopt;
}

// A JPEG is "jpg" whatever the picked file was called, so "me.jpeg" is stored as avatar.jpg.
// remove_custom_avatar lists exactly these three extensions and has to be extended along with this
// switch.
std::string_view extension_of(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png: return "png";
    case ImageKind::Jpeg: return "jpg";
    case ImageKind::Webp: return "webp";
  }
  return "png";
}

std::string_view mime_type_of(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png: return "image/png";
    case ImageKind::Jpeg: return "image/jpeg";
    case ImageKind::Webp: return "image/webp";
  }
  return "image/png";
}

// inet_pton needs a terminated string, hence the copy. Text that is no numeric address, a host
// name included, is not allowed.
bool allowed_peer_address(std::string_view ip) {
  const std::string text(ip);
  std::uint8_t buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return !refused_v4(buf);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return !refused_v6(buf);
  return false;
}

// Judges the text of the URL alone and resolves nothing; where the name leads is checked later in
// photo_open_socket. fetch runs it on redirect targets, while the first address is checked by
// download_provider_photo before fetch is called.
bool allowed_photo_url(std::string_view url) {
  // curl's own parser, so that the host checked is the host asked. Without it nothing is fetched.
  const auto opened = net::curl::library();
  if (!opened) return false;
  const net::curl::Library& c = **opened;
  std::unique_ptr<CURLU, decltype(c.url_cleanup)> u(c.url(), c.url_cleanup);
  if (!u) return false;
  const std::string text(url);
  // Without flags curl guesses no scheme, so "example.com/a.png" fails here.
  if (c.url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* out = nullptr;
    // curl allocates the part, so it is copied and then released with curl's own free.
    if (c.url_get(u.get(), which, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    c.free(out);
    return s;
  };
  const auto scheme = part(CURLUPART_SCHEME);
  if (!scheme || *scheme != "https") return false;
  auto host = part(CURLUPART_HOST);
  // curl returns an IPv6 literal with its brackets, so the first character is enough to recognise
  // one.
  if (!host || host->empty() || host->front() == '[') return false;
  std::uint8_t buf[16];
  if (inet_pton(AF_INET, host->c_str(), buf) == 1 || inet_pton(AF_INET6, host->c_str(), buf) == 1) return false;
  while (!host->empty() && host->back() == '.') host->pop_back();
  // Trailing dots were removed so that "localhost." is compared as "localhost". A host made only
  // of dots is empty by now.
  if (host->empty()) return false;
  const std::string lower = core::ascii::lower(*host);
  if (lower == "localhost" || lower.ends_with(".localhost")) return false;
  return lower.find('.') != std::string::npos;
}

// Makes one request per turn of the loop and follows redirects itself, with a new handle each
// time. Hops 0 and 1 may redirect and hop 2 may not, so there are at most three requests; a third
// redirect ends as "answered 302" or whatever its status was.
std::expected<std::string, std::string> PhotoClient::fetch(const std::string& url, PhotoFetchStats* stats) const {
  const net::curl::Library& c = *VX_TRY(net::curl::library());
  // One deadline covers all hops: if the first takes 15 of the 20 seconds, the next gets about 5.
  const auto deadline = std::chrono::steady_clock::now() + kPhotoTimeout;
  std::string address = url;
  for (int hop = 0;; ++hop) {
    CurlEasy easy(c);
    if (!easy.h) return std::unexpected(std::string("the HTTP client could not be made"));
    PhotoTransfer t;
    t.curl = &c;
    t.handle = easy.h;
    if (route_) t.admitted = &route_->admitted_peers;
    char errbuf[CURL_ERROR_SIZE] = {};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // This test also keeps a zero from reaching CURLOPT_TIMEOUT_MS, where it would mean no limit
    // at all.
    if (left.count() <= 0) return std::unexpected(std::string("timed out"));
    c.easy_setopt(easy.h, CURLOPT_URL, address.c_str());
    c.easy_setopt(easy.h, CURLOPT_PROTOCOLS_STR, "https");
    // curl must not follow redirects on its own, or the next address would skip allowed_photo_url.
    c.easy_setopt(easy.h, CURLOPT_FOLLOWLOCATION, 0L);
    // The address check is about the photo host; a proxy would connect in its place.
    c.easy_setopt(easy.h, CURLOPT_PROXY, "");
    // Keeps curl from using signals for its timeouts, which does not suit a program with several
    // threads.
    c.easy_setopt(easy.h, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(easy.h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    c.easy_setopt(easy.h, CURLOPT_ERRORBUFFER, errbuf);
    c.easy_setopt(easy.h, CURLOPT_OPENSOCKETFUNCTION, photo_open_socket);
    c.easy_setopt(easy.h, CURLOPT_OPENSOCKETDATA, &t);
    c.easy_setopt(easy.h, CURLOPT_HEADERFUNCTION, photo_header);
    c.easy_setopt(easy.h, CURLOPT_HEADERDATA, &t);
    c.easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, photo_write);
    c.easy_setopt(easy.h, CURLOPT_WRITEDATA, &t);
    c.easy_setopt(easy.h, CURLOPT_SSL_VERIFYPEER, 1L);
    c.easy_setopt(easy.h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The test route changes name lookup, the accepted CA and the admitted peers; certificate and
    // host name checks stay on.
    if (route_) {
      for (const auto& r : route_->resolve) easy.resolve = c.slist_append(easy.resolve, r.c_str());
      if (easy.resolve) c.easy_setopt(easy.h, CURLOPT_RESOLVE, easy.resolve);
      if (!route_->ca_file.empty()) c.easy_setopt(easy.h, CURLOPT_CAINFO, route_->ca_file.c_str());
    }
    const CURLcode rc = c.easy_perform(easy.h);
    // Counted before any error return, so failed requests and dropped redirect bodies are
    // included.
    if (stats) {
      stats->body_bytes += t.taken;
      ++stats->requests;
    }
    // Both causes set by the callbacks are tested before rc, because curl reports them only as a
    // general write or connect error.
    if (t.too_large) return std::unexpected(std::string("larger than 5 MB"));
    if (!t.refused_peer.empty())
      return std::unexpected(fmt::format("refused to connect to {}, an address on this computer or a private network", t.refused_peer));
    if (rc != CURLE_OK) return std::unexpected(std::string(errbuf[0] ? errbuf : c.easy_strerror(rc)));
    long status = 0;
    c.easy_getinfo(easy.h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400 && hop < kMaxPhotoRedirects) {
      char* next = nullptr;
      c.easy_getinfo(easy.h, CURLINFO_REDIRECT_URL, &next);
      if (next && allowed_photo_url(next)) {
        // The redirect text belongs to the easy handle, which is destroyed at the end of this
        // turn, so it has to be copied into address first. A missing or disallowed target falls
        // through and is reported by its status.
        address = next;
        continue;
      }
    }
    if (status < 200 || status > 299) return std::unexpected(fmt::format("answered {}", status));
    return std::move(t.body);
  }
}

std::expected<std::string, std::string> read_image_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting on a named pipe until fstat can refuse it. The type is
  // then tested on the open descriptor, so a file swapped in under the same path makes no
  // difference.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  std::string out;
  // The extra byte tells a full-size file from a larger one: 5,242,880 bytes pass, and a result of
  // 5,242,881 means too large. This function does not report that itself; the caller must compare
  // the size.
  out.resize(kMaxImageBytes + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may change errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(errno_text(e));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// On success the caller owns the file and must rename or unlink it; on failure it is already gone.
// Being in the target's folder keeps it on the same file system, which rename needs.
std::expected<fs::path, std::string> write_temporary(const fs::path& final_path, std::string_view bytes) {
  // One temporary name per writer: two downloads of one photo never write into the same file.
  const fs::path tmp = fs::path(final_path).concat("." + unique_suffix() + ".part");
  // O_EXCL makes the open fail if the name exists, even as a link, so no existing file is
  // overwritten.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::size_t put = 0;
  int failed = 0;
  while (put < bytes.size()) {
    // write may take fewer bytes than offered, so the loop continues from the count written so
    // far.
    const ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = errno;
      break;
    }
    put += static_cast<std::size_t>(n);
  }
  // Flushing before the caller's rename keeps the final name from pointing at contents that never
  // reached the disk. An error from close counts as well, since some file systems report a failed
  // write only there.
  if (!failed && ::fsync(fd) != 0) failed = errno;
  if (::close(fd) != 0 && !failed) failed = errno;
  if (failed) {
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(failed));
  }
  return tmp;
}

std::expected<void, std::string> write_replacing(const fs::path& final_path, std::string_view bytes) {
  const auto tmp = VX_TRY(write_temporary(final_path, bytes));
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(e));
  }
  return {};
}

// The cheap tests on name and size come before the file is read. The order also fixes which error
// the user sees: an oversized "notes.txt" is reported as a wrong type, not as too large.
std::expected<void, AccountCommandError> save_custom_avatar(const fs::path& path) {
  const fs::path folder = core::paths::profile_data_dir();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(AccountCommandError::AvatarUnreadable);
  const auto ext = picked_extension(path);
  std::optional<ImageKind> named;
  if (ext == "png") named = ImageKind::Png;
  else if (ext == "jpg" || ext == "jpeg") named = ImageKind::Jpeg;
  else if (ext == "webp") named = ImageKind::Webp;
  if (!named) return std::unexpected(AccountCommandError::AvatarType);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes) return std::unexpected(AccountCommandError::AvatarTooLarge);
  auto bytes = read_image_file(path);
  if (!bytes) return std::unexpected(AccountCommandError::AvatarUnreadable);
  // Repeated after reading because the file may have grown since lstat.
  if (bytes->size() > kMaxImageBytes) return std::unexpected(AccountCommandError::AvatarTooLarge);
  const auto kind = image_kind(*bytes);
  // Name and contents must agree: a PNG called "me.jpg" is refused although both kinds are
  // supported.
  if (!kind || *kind != *named) return std::unexpected(AccountCommandError::AvatarType);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(AccountCommandError::AvatarUnreadable);
  const fs::path target = folder / fmt::format("avatar.{}", extension_of(*kind));
  // The new file is whole before the old ones go: a failed write leaves the old avatar.
  auto staged = write_temporary(target, *bytes);
  if (!staged) return std::unexpected(AccountCommandError::AvatarUnreadable);
  (void)remove_custom_avatar(folder);
  // The former avatar may have another extension, which a rename onto avatar.webp would not
  // replace, so the three names are cleared first. The staged file ends in ".part" and is not
  // among them.
  if (::rename(staged->c_str(), target.c_str()) != 0) {
    ::unlink(staged->c_str());
    return std::unexpected(AccountCommandError::AvatarUnreadable);
  }
  return {};
}

std::expected<void, std::string> remove_custom_avatar(const fs::path& folder) {
  for (std::string_view ext : {"png", "jpg", "webp"}) {
    const fs::path p = folder / fmt::format("avatar.{}", ext);
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
  }
  return {};
}

core::json::OrderedJson apply_custom_avatar(Runtime& rt, platform::Shell& app) {
  auto view = account_view(rt);
  emit_account_changed(app, view);
  return view;
}

// An empty list means the user cancelled and gives JSON null, not an error, while an empty first
// path is a failure. Only the first chosen file is used.
std::expected<core::json::OrderedJson, AccountCommandError> pick_avatar(Runtime& rt, platform::Shell& app, platform::FileDialogs* dialogs) {
  if (!dialogs) return std::unexpected(AccountCommandError::AvatarUnreadable);
  platform::OpenRequest request;
  request.filters.push_back(platform::FileFilter{"Images", {"png", "jpg", "jpeg", "webp"}});
  const auto chosen = dialogs->pick_open(request);
  if (chosen.empty()) return core::json::OrderedJson(nullptr);
  if (chosen.front().empty()) return std::unexpected(AccountCommandError::AvatarUnreadable);
  VX_TRY(save_custom_avatar(chosen.front()));
  return apply_custom_avatar(rt, app);
}

std::expected<void, std::string> download_provider_photo(Runtime& rt, platform::Shell& app, const fs::path& folder,
                                                         const std::string& url, const std::string& user_id) {
  // Checked before any network use, because the id becomes a file name: "../x" fails on its dot
  // and cannot leave the avatars folder.
  if (!valid_user_id(user_id)) return std::unexpected(std::string("not a user id"));
  const net::curl::Library* curl = VX_TRY(net::curl::library());
  if (!parses_as_url(*curl, url)) return std::unexpected(std::string("not a URL"));
  if (!allowed_photo_url(url)) return std::unexpected(std::string("not an address the app fetches from"));
  const auto client = rt.photo_client ? rt.photo_client : std::make_shared<const PhotoClient>();
  const auto bytes = VX_TRY(client->fetch(url));
  // The extension comes from the received bytes, never from the URL or a header of the answer.
  const auto kind = image_kind(bytes);
  if (!kind) return std::unexpected(std::string("not a PNG, JPEG or WebP image"));
  std::error_code ec;
  fs::create_directories(folder / "avatars", ec);
  if (ec) return std::unexpected(ec.message());
  VX_TRY(write_replacing(folder / "avatars" / fmt::format("{}.{}", user_id, extension_of(*kind)), bytes));
  notify_account_changed(rt, app);
  if (const auto& h = rt.hooks.spawn_account_sync) h(app);
  return {};
}

void spawn_photo_download(Runtime& rt, platform::Shell& app, const fs::path& folder, const std::string& url,
                          const std::string& user_id) {
  platform::Shell* shell = &app;
  // The runtime stops and joins its tasks before it goes away, so the task may hold it.
  Runtime* owner = &rt;
  // Folder, URL and user id are captured by value, since the caller's references may be gone when
  // the task runs. The shell is held by pointer and must outlive the task.
  rt.tasks.spawn("account-photo", [owner, shell, folder, url, user_id](std::stop_token) {
    if (auto r = download_provider_photo(*owner, *shell, folder, url, user_id); !r)
      core::log::info(kTarget, "account: provider photo not downloaded: {}", r.error());
  });
}

}  // namespace vorbellix::account::avatar
