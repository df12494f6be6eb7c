/*
 * Fetches a release feed, stores the release it offers, checks its signature and swaps it in for
 * the running executable. An Updater from build() is used in the order check(), download(),
 * verify(), install(), then restart_process(); install() itself checks no signature, so verify()
 * must have succeeded on the same file. The feed's version decides whether a release is offered,
 * while the version inside the signed comment decides whether it may be installed. Failures travel
 * back as error texts, and the temporary file is unlinked by whichever of download(), verify() or
 * install() fails.
 */
#include "update/release.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "assets/context.hpp"
#include "core/base64.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "core/url.hpp"
#include "text/white_space.hpp"
#include "vorbellix_crypto/library.hpp"

// POSIX leaves the declaration of this variable to the program; restart_process() hands it to
// execve so that the new process keeps the environment.
extern char** environ;

namespace vorbellix::update {

namespace {

constexpr std::size_t kFeedCap = 1024 * 1024;
constexpr std::uint64_t kReleaseCap = 4ull * 1024 * 1024 * 1024;
// Bounds a whole feed request, whereas the download below is bounded by silence only, so that a
// large release on a slow line may take as long as it needs while data keeps arriving.
constexpr auto kFeedTimeout = std::chrono::seconds(30);
constexpr auto kDownloadSilence = std::chrono::seconds(60);
constexpr std::size_t kHashPiece = 64 * 1024;
constexpr std::string_view kUntrusted = "untrusted comment:";
// The space at the end belongs to the prefix: what follows it is taken as the exact bytes covered
// by the global signature.
constexpr std::string_view kTrusted = "trusted comment: ";

std::string errno_message(int e) { return std::strerror(e); }

// Splits at LF and drops one CR before it, so "a\r\nb\n" gives "a" and "b" with no empty line at
// the end. Blank lines in between are kept, since parse_signature() goes by line position. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  }
  return out;
}

// The text itself when it is a minisign file, else its base64 decoding when that is one.
std::optional<std::string> minisign_text(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.starts_with(kUntrusted)) return std::string(trimmed);
  // Base64 may arrive wrapped over several lines, so line breaks are taken out before decoding.
  std::string compact;
  for (char c : trimmed)
    if (c != '\n' && c != '\r') compact.push_back(c);
  auto decoded = core::base64_decode(compact);
  if (decoded && std::string_view(*decoded).starts_with(kUntrusted)) return decoded;
  return std::nullopt;
}

// Copies exactly N bytes without looking at the length of the source; callers check the decoded
// size first.
template <std::size_t N>
void copy_bytes(std::array<unsigned char, N>& to, std::string_view from) {
  std::memcpy(to.data(), from.data(), N);
}

std::string hex_key_id(const std::array<unsigned char, 8>& id) {
  // minisign shows key ids as the little-endian number in upper-case hex.
  std::string out;
  // The test comes before the decrement, so the unsigned index runs from 7 down to 0 and stops
  // without wrapping round.
  for (std::size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

// One-shot check over the whole message. No digest is named because Ed25519 does its own hashing,
// and the signature must be 64 bytes long. Only a result of exactly 1 counts as a match, as
// OpenSSL may report errors with other values, negative ones included. Both free calls accept
// null, so a failed context needs no separate path.
bool ed25519_verify(const vorbellix_crypto::Library& c, const PublicKey& key, const unsigned char* sig,
                    const unsigned char* msg, std::size_t len) {
  EVP_PKEY* pkey = c.EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = c.EVP_MD_CTX_new();
  bool ok = ctx && c.EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            c.EVP_DigestVerify(ctx, sig, 64, msg, len) == 1;
  c.EVP_MD_CTX_free(ctx);
  c.EVP_PKEY_free(pkey);
  return ok;
}

// Hashes from the descriptor's current position to its end in 64 KiB pieces and leaves closing the
// descriptor to the caller.
std::expected<std::array<unsigned char, 64>, std::string> blake2b512_of(const vorbellix_crypto::Library& c, int fd) {
  EVP_MD_CTX* ctx = c.EVP_MD_CTX_new();
  if (!ctx || c.EVP_DigestInit_ex(ctx, c.EVP_blake2b512(), nullptr) != 1) {
    c.EVP_MD_CTX_free(ctx);
    return std::unexpected(std::string("the release's hash could not be computed"));
  }
  std::vector<unsigned char> piece(kHashPiece);
  while (true) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error number is kept before the free call, which might change errno.
      const int e = errno;
      c.EVP_MD_CTX_free(ctx);
      return std::unexpected(fmt::format("the downloaded release could not be read: {}", errno_message(e)));
    }
    if (n == 0) break;
    c.EVP_DigestUpdate(ctx, piece.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, 64> out{};
  unsigned int len = 0;
  const bool ok = c.EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  c.EVP_MD_CTX_free(ctx);
  if (!ok) return std::unexpected(std::string("the release's hash could not be computed"));
  return out;
}

bool loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1"; }

// -1, 0 or 1 by semantic-version precedence (build metadata ignored).
int compare_semver(const assets::SemVer& a, const assets::SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // At equal numbers a version without a pre-release part ranks higher: for 2.0.0 against
  // 2.0.0-rc.1 this compares 1 with 0 and gives 1. Two plain versions give 0.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty() ? 1 : 0, b.pre.empty() ? 1 : 0);
  std::string_view pa = a.pre, pb = b.pre;
  while (true) {
    // All identifiers so far were equal, so the one that runs out first is older: "rc" ranks below
    // "rc.1". When both run out together the result is 0.
    if (pa.empty() || pb.empty()) return cmp(pa.empty() ? 0 : 1, pb.empty() ? 0 : 1);
    const auto da = pa.find('.'), db = pb.find('.');
    const std::string_view ia = pa.substr(0, da), ib = pb.substr(0, db);
    pa = da == std::string_view::npos ? std::string_view() : pa.substr(da + 1);
    pb = db == std::string_view::npos ? std::string_view() : pb.substr(db + 1);
    auto numeric = [](std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; };
    const bool na = numeric(ia), nb = numeric(ib);
    int c = 0;
    // Digits are compared by length and then as text, so no identifier is too large for an integer
    // type: "9" against "10" is decided by length 1 against 2. A numeric identifier ranks below
    // one with letters.
    if (na && nb) c = ia.size() != ib.size() ? cmp(ia.size(), ib.size()) : cmp(ia, ib);
    else if (na != nb) c = na ? -1 : 1;
    else c = cmp(ia, ib);
    if (c) return c;
  }
}

}  // namespace

std::optional<std::string> signed_version(std::string_view trusted_comment) {
  // Words split at spaces and tabs ("timestamp:…\tfile:…" is minisign's own form): the version is
  // the word after "vorbellix", with or without a leading "v".
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < trusted_comment.size();) {
    // Without a further separator find_first_of gives npos, which min turns into the end of the
    // text. Neighbouring separators give end == at, and no empty word is stored.
    const auto end = std::min(trusted_comment.find_first_of(" \t", at), trusted_comment.size());
    if (end > at) words.push_back(trusted_comment.substr(at, end - at));
    at = end + 1;
  }
  // The bound i + 1 keeps the following word in range and also holds for an empty list. With the
  // words "timestamp:1", "vorbellix", "v2.0.0" the match is at i = 1 and the result is "2.0.0". If
  // the word after a match is no version, the search goes on.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] != "vorbellix") continue;
    std::string_view v = words[i + 1];
    if (v.starts_with('v')) v.remove_prefix(1);
    if (assets::parse_semver(v)) return std::string(v);
  }
  return std::nullopt;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  std::string line;
  if (auto file = minisign_text(text)) {
    // In the file form the key is the first line that is neither blank nor the untrusted comment.
    for (auto l : text_lines(*file))
      if (!l.starts_with(kUntrusted) && !text::trim(l).empty()) {
        line = std::string(text::trim(l));
        break;
      }
  } else {
    line = std::string(text::trim(text));
  }
  auto bytes = core::base64_decode(line);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the offsets
  // 2 and 10 used below.
  if (!bytes || bytes->size() != 42 || bytes->substr(0, 2) != "Ed")
    return std::unexpected(std::string("the release key is not a minisign public key"));
  PublicKey k;
  copy_bytes(k.key_id, std::string_view(*bytes).substr(2, 8));
  copy_bytes(k.key, std::string_view(*bytes).substr(10, 32));
  return k;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  const auto file = minisign_text(text);
  if (!file) return std::unexpected(std::string("the release's signature is not a minisign signature"));
  const auto lines = text_lines(*file);
  // The four lines are, in order, the untrusted comment, the signature, the trusted comment and
  // the global signature; further lines are ignored.
  if (lines.size() < 4 || !lines[2].starts_with(kTrusted))
    return std::unexpected(std::string("the release's signature is not a minisign signature"));
  auto sig = core::base64_decode(text::trim(lines[1]));
  auto global = core::base64_decode(text::trim(lines[3]));
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The global
  // signature is 64 bare bytes with no header.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return std::unexpected(std::string("the release's signature is not a minisign signature"));
  Signature s;
  const std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg == "ED") s.prehashed = true;
  else if (alg == "Ed") s.prehashed = false;
  else return std::unexpected(std::string("the release's signature uses an unknown algorithm"));
  copy_bytes(s.key_id, std::string_view(*sig).substr(2, 8));
  copy_bytes(s.signature, std::string_view(*sig).substr(10, 64));
  // The comment is taken over untrimmed apart from its line ending, because verify_file() checks
  // the global signature over these very bytes.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_bytes(s.global_signature, *global);
  return s;
}

std::expected<void, std::string> verify_file(const fs::path& file, const Signature& sig, const PublicKey& key) {
  // The key id is only a label that allows a clearer error text; the proof is in the two signature
  // checks further down.
  if (sig.key_id != key.key_id)
    return std::unexpected(fmt::format("the release was signed with another key ({}, not {})", hex_key_id(sig.key_id),
                                       hex_key_id(key.key_id)));
  const vorbellix_crypto::Library& c = *VX_TRY_AS(vorbellix_crypto::library(), [](const auto& why) {
    return fmt::format("the release's signature could not be checked: {}", why);
  });
  // With O_NOFOLLOW the open fails if the last part of the path is a symbolic link.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(fmt::format("the downloaded release could not be read: {}", errno_message(errno)));
  bool good = false;
  if (sig.prehashed) {
    auto hashed = blake2b512_of(c, fd);
    ::close(fd);
    // The result is unpacked only after the descriptor is closed, so a hashing error that returns
    // here leaves nothing open.
    const auto hash = VX_TRY(std::move(hashed));
    good = ed25519_verify(c, key, sig.signature.data(), hash.data(), hash.size());
  } else {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(fmt::format("the downloaded release could not be read: {}", errno_message(e)));
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    // A signature over the whole file needs the whole file at once: it is mapped, not read in.
    void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
    ::close(fd);
    if (size && map == MAP_FAILED) return std::unexpected(fmt::format("the downloaded release could not be read: {}", errno_message(errno)));
    // mmap refuses a length of zero, so an empty file is not mapped; the check gets a valid
    // pointer and length 0 instead.
    static const unsigned char kEmpty = 0;
    good = ed25519_verify(c, key, sig.signature.data(), size ? static_cast<const unsigned char*>(map) : &kEmpty, size);
    if (size) ::munmap(map, size);
  }
  if (!good) return std::unexpected(std::string("the release's signature does not match it"));
  // The global signature covers the 64 signature bytes followed by the trusted comment. Without
  // this second check the comment could be altered while the file still matched, and
  // signed_release_is_newer() relies on the version named there.
  std::string global_message(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global_message += sig.trusted_comment;
  if (!ed25519_verify(c, key, sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global_message.data()),
                      global_message.size()))
    return std::unexpected(std::string("the release signature's trusted comment does not match it"));
  return {};
}

// Applied to feed addresses, to the release address and to redirect targets of both, so a fetch
// that starts on https cannot be led on to plain http on another host. Addresses carrying a user
// name or password are refused whatever their scheme.
bool allowed_update_url(std::string_view url) {
  auto u = core::url::parse(url);
  if (!u || !u->has_authority || u->host.empty() || u->has_userinfo) return false;
  if (u->scheme == "https") return true;
  return u->scheme == "http" && loopback_host(u->host);
}

std::expected<bool, std::string> newer_version(std::string_view offered, std::string_view current) {
  auto a = assets::parse_semver(offered);
  if (!a) return std::unexpected(fmt::format("the release's version {} is not a version", offered));
  auto b = assets::parse_semver(current);
  if (!b) return std::unexpected(fmt::format("the running version {} is not a version", current));
  // Equal versions give false, so the running version is never offered again.
  return compare_semver(*a, *b) > 0;
}

std::expected<void, std::string> signed_release_is_newer(std::string_view trusted_comment, std::string_view offered,
                                                        std::string_view current) {
  const auto version = signed_version(trusted_comment);
  if (!version)
    return std::unexpected(fmt::format("the release's signature names no version (its trusted comment is \"{}\")",
                                       trusted_comment));
  if (!VX_TRY(newer_version(*version, current)))
    return std::unexpected(
        fmt::format("the signed release is version {}, not newer than the running {}", *version, current));
  // Neither version being newer than the other means they are equal in precedence. An offered text
  // that does not parse gives an error, which value_or(true) counts as a difference and so as a
  // refusal.
  const bool differs =
      newer_version(*version, offered).value_or(true) || newer_version(offered, *version).value_or(true);
  if (differs)
    return std::unexpected(fmt::format("the signed release is version {}, not the {} the feed offered", *version, offered));
  return {};
}

std::expected<Updater, std::string> Updater::build(UpdaterConfig config, std::string current_version,
                                                   std::shared_ptr<const net::HttpClient> http) {
  if (config.endpoints.empty()) return std::unexpected(std::string("the updater has no release feed"));
  for (const auto& e : config.endpoints)
    if (!allowed_update_url(e)) return std::unexpected(fmt::format("the release feed {} is not an https address", e));
  // The key is read before the configuration is moved into the updater, and a bad key ends the
  // build here rather than after a download.
  const auto key = VX_TRY(parse_public_key(config.public_key));
  Updater u;
  u.config_ = std::move(config);
  u.key_ = key;
  u.current_ = std::move(current_version);
  if (!http) {
    net::ClientOptions o;
    o.user_agent = fmt::format("Vorbellix/{}", u.current_);
    // The check runs unasked in the background of an idle program (and the download rarely): made in
    // the HTTP helper, they leave no HTTP library or TLS stack loaded behind them.
    o.own_process = true;
    http = std::make_shared<const net::HttpClient>(std::move(o));
  }
  u.http_ = std::move(http);
  return u;
}

std::expected<std::optional<Release>, std::string> Updater::check() const {
  std::string last_error;
  // Endpoints are tried in order. An unreachable feed or an answer that is no release passes on to
  // the next one; a 204, a version that is not newer or does not parse, or a release without a
  // usable build ends the search at once. If all fail, the error of the last one is reported;
  // build() refuses an empty list, so there is one.
  for (const auto& endpoint : config_.endpoints) {
    net::Request req = net::Request::get(endpoint);
    req.header("Accept", "application/json");
    req.with_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(kFeedTimeout));
    req.max_body = kFeedCap;
    req.redirect_allowed = [](std::string_view to) { return allowed_update_url(to); };
    auto answer = http_->send(req);
    if (!answer) {
      last_error = fmt::format("the release feed could not be read: {}", answer.error().message());
      continue;
    }
    if (answer->status == 204) return std::optional<Release>();
    auto doc = core::json::parse_unique_keys(answer->body);
    if (!doc || !doc->is_object()) {
      last_error = fmt::format("the release feed's answer is not a release: {}", doc ? "not an object" : doc.error().text);
      continue;
    }
    const auto& j = *doc;
    const auto version = j.find("version");
    if (version == j.end() || !version->is_string()) {
      last_error = "the release feed's answer is not a release: no version";
      continue;
    }
    std::string v = version->get<std::string>();
    if (v.starts_with('v')) v.erase(0, 1);
    if (!VX_TRY(newer_version(v, current_))) return std::optional<Release>();
    Release r;
    r.version = v;
    if (const auto n = j.find("notes"); n != j.end() && n->is_string()) r.notes = n->get<std::string>();
    // The whole document is kept with the release, so that fields not copied here, such as
    // "min_macos", can still be read from it.
    r.raw = j;
    const auto platforms = j.find("platforms");
    const core::json::Json* build = nullptr;
    if (platforms != j.end() && platforms->is_object())
      if (const auto p = platforms->find(std::string(kPlatformKey)); p != platforms->end() && p->is_object()) build = &*p;
    // Presence is tested before each field is indexed, so an entry lacking its address or
    // signature ends in the error text.
    if (!build || !build->contains("url") || !(*build)["url"].is_string() || !build->contains("signature") ||
        !(*build)["signature"].is_string())
      return std::unexpected(fmt::format("the release {} has no build for {}", r.version, kPlatformKey));
    r.url = (*build)["url"].get<std::string>();
    r.signature = (*build)["signature"].get<std::string>();
    if (!allowed_update_url(r.url)) return std::unexpected(fmt::format("the release {} is not offered over https", r.version));
    return std::optional<Release>(std::move(r));
  }
  return std::unexpected(last_error);
}

std::expected<fs::path, std::string> Updater::download(const Release& release, const fs::path& folder,
                                                       const std::function<void(const Progress&)>& on_chunk) const {
  // The random id keeps two downloads from sharing a file. The folder should be on the
  // executable's file system, since install() relies on rename, which does not work across file
  // systems.
  const fs::path file = folder / fmt::format(".vorbellix-update-{}.part", core::ids::v4());
  // O_EXCL insists on creating the file, so nothing already there is overwritten. Mode 0700 keeps
  // it to the owner until install() sets the final mode.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) return std::unexpected(fmt::format("the release cannot be stored beside the program: {}", errno_message(errno)));
  auto fail = [&](std::string why) -> std::expected<fs::path, std::string> {
    ::close(fd);
    ::unlink(file.c_str());
    core::log::warn(kFacilityTarget, "release download failed: {}", why);
    return std::unexpected(std::move(why));
  };
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  std::string write_error;
  net::Request req = net::Request::get(release.url);
  req.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadSilence);
  req.max_body = static_cast<std::size_t>(kReleaseCap);
  req.redirect_allowed = [](std::string_view to) { return allowed_update_url(to); };
  net::StreamHandler handler;
  handler.on_open = [&](const net::ResponseHead& head) {
    if (auto len = head.header("Content-Length")) {
      std::uint64_t n = 0;
      const auto* end = len->data() + len->size();
      // The length counts only if the entire header value is a number; otherwise total stays
      // empty, progress is reported without it and the length check after the transfer is skipped.
      if (auto [p, ec] = std::from_chars(len->data(), end, n); ec == std::errc() && p == end) total = n;
    }
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    std::size_t done = 0;
    // write may take less than it was given: if 10000 of 16384 bytes are taken, the next round
    // writes the remaining 6384 from offset 10000.
    while (done < chunk.size()) {
      const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_error = errno_message(errno);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    received += chunk.size();
    // Progress carries the size of this piece, not the sum so far; a caller that shows a
    // percentage has to add the pieces up.
    if (on_chunk) on_chunk(Progress{chunk.size(), total});
    return true;
  };
  auto streamed = http_->stream(req, handler);
  // A failed write makes on_chunk stop the transfer, so this is asked before the stream's own
  // result to report the disk error as the cause.
  if (!write_error.empty()) return fail(fmt::format("the release could not be written: {}", write_error));
  if (!streamed) return fail(fmt::format("the release could not be downloaded: {}", streamed.error().message()));
  if (total && received != *total)
    return fail(fmt::format("the release download broke off after {} of {} bytes", received, *total));
  // The data must reach the disk before install() renames the file, or a crash could leave the
  // executable's name on incomplete contents.
  if (::fsync(fd) != 0) return fail(fmt::format("the release could not be written: {}", errno_message(errno)));
  ::close(fd);
  return file;
}

std::expected<void, std::string> Updater::verify(const Release& release, const fs::path& file) const {
  auto sig = parse_signature(release.signature);
  // An unreadable signature takes the same path as a mismatch, so the file is deleted in both
  // cases. Below, sig is dereferenced only while checked holds success, which implies that it was
  // parsed.
  std::expected<void, std::string> checked = sig ? verify_file(file, *sig, key_) : std::unexpected(sig.error());
  // The feed's version is not signed: whether the release is newer is read from the signed comment,
  // so an older release, validly signed, cannot come back under a higher number.
  if (checked) checked = signed_release_is_newer(sig->trusted_comment, release.version, current_);
  if (!checked) {
    ::unlink(file.c_str());
    core::log::warn(kFacilityTarget, "release {} refused: {}", release.version, checked.error());
  }
  return checked;
}

std::expected<void, std::string> Updater::install(const fs::path& file, const fs::path& executable) const {
  struct stat st {};
  mode_t mode = 0755;
  // The mask drops the file type and keeps the permission and special bits: 0100755 becomes 0755.
  // If the old program cannot be examined, 0755 stands.
  if (::stat(executable.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // The mode is set first, so the new program is executable from the moment it appears under the
  // old name. The rename swaps the name in one step, and the running process keeps its old file;
  // writing into a running executable would be refused by Linux.
  if (::chmod(file.c_str(), mode) != 0 || ::rename(file.c_str(), executable.c_str()) != 0) {
    const int e = errno;
    ::unlink(file.c_str());
    return std::unexpected(fmt::format("the new version could not replace {}: {}", executable.string(), errno_message(e)));
  }
  return {};
}

std::string restart_process(const fs::path& executable) {
  std::vector<std::string> args;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  // The kernel ends each argument with a NUL byte, so splitting there preserves spaces and empty
  // arguments.
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
  if (args.empty()) args.push_back(executable.string());
  // The first argument becomes the path being started, whatever name this process was launched
  // under; the rest are passed on unchanged.
  args.front() = executable.string();
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must not be changed or resized from here
  // until execve.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execve(executable.c_str(), argv.data(), environ);
  // Reached only when execve failed, since on success it replaces this process and does not
  // return.
  return fmt::format("the new version could not be started: {}", errno_message(errno));
}

}  // namespace vorbellix::update
