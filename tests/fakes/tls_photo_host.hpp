#pragma once
// A scripted HTTPS server on 127.0.0.1 standing in for a sign-in provider's photo host. It makes a
// throwaway self-signed certificate (with the openssl tool) for the names photos.test,
// cdn.photos.test and far.photos.test; a client reaches them through resolver entries that map
// each name to 127.0.0.1 and the certificate as its only CA file.
//
//   TlsPhotoHost host;
//   host.on("/a.png", PhotoReply::body(png_bytes));
//   host.on("/r", PhotoReply::redirect(host.url("cdn.photos.test", "/a.png")));
//   ... fetch host.url("photos.test", "/r") with host.resolve_entries() and host.ca_file() ...
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorbellix::testing {

struct PhotoReply {
  int status = 200;
  std::string content_type = "image/png";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent without a length, in pieces of this size (0: with Content-Length).
  std::size_t chunk = 0;
  // Announced as this many bytes while only `body` is ever sent (the connection then ends).
  std::optional<std::size_t> announced;

  static PhotoReply bytes(std::string body, std::string content_type = "image/png");
  static PhotoReply redirect(std::string location, int status = 302);
  static PhotoReply status_only(int status);
};

class TlsPhotoHost {
 public:
  TlsPhotoHost();
  ~TlsPhotoHost();
  TlsPhotoHost(const TlsPhotoHost&) = delete;
  TlsPhotoHost& operator=(const TlsPhotoHost&) = delete;

  std::uint16_t port() const;
  // "https://<host>:<port><path>"
  std::string url(std::string_view host, std::string_view path) const;
  // "<name>:<port>:127.0.0.1" for each certified name.
  std::vector<std::string> resolve_entries() const;
  // The "ip:port" the host listens on.
  std::string peer() const;
  std::string ca_file() const;

  void on(std::string path, PhotoReply reply);
  // Requests that reached `path`.
  int hits(std::string_view path) const;
  // Body bytes the server wrote for `path` so far.
  std::size_t sent(std::string_view path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorbellix::testing
