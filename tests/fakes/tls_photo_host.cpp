/*
 * Serves scripted replies over TLS from a thread of its own. Construction makes the certificate,
 * sets up the server, binds a free port and returns once the accept loop runs. Tests then store
 * replies by path, while the handler looks them up, counts the request and sends the body in one
 * of three ways. One mutex guards the maps both sides use; body bytes are counted through shared
 * atomics, because sending goes on after the lock is released.
 */
#include "fakes/tls_photo_host.hpp"

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "fakes/wait.hpp"

namespace vorbellix::testing {

namespace {

// The certificate and the resolver entries are both built from this list, so a name added here is
// covered by both. The certificate's subject is written out separately.
constexpr const char* kPhotoHostNames[] = {"photos.test", "cdn.photos.test", "far.photos.test"};

std::filesystem::path make_photo_cert_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vx-photo-host-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("could not make the photo host's folder");
  const std::filesystem::path dir = tmpl;
  std::string san = "subjectAltName=";
  // Gives subjectAltName=DNS:photos.test,DNS:cdn.photos.test,DNS:far.photos.test, with a comma
  // before each name but the first.
  for (std::size_t i = 0; i < std::size(kPhotoHostNames); ++i) san += (i ? ",DNS:" : "DNS:") + std::string(kPhotoHostNames[i]);
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=photos.test"
                          " -addext '" + san + "' -keyout '" + (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() +
                          "' >/dev/null 2>&1";
  // Needs the openssl tool on PATH. Its output is discarded, so a failure shows only as this
  // exception.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make the photo host's certificate");
  return dir;
}

}  // namespace

PhotoReply PhotoReply::bytes(std::string body, std::string content_type) {
  PhotoReply r;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// The location is passed on as given, so a test can point it at another certified name, a relative
// path or something malformed.
PhotoReply PhotoReply::redirect(std::string location, int status) {
  PhotoReply r;
  r.status = status;
  r.content_type = "text/plain";
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

PhotoReply PhotoReply::status_only(int status) {
  PhotoReply r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = "no";
  return r;
}

struct TlsPhotoHost::Impl {
  std::filesystem::path dir;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  mutable std::mutex m;
  std::map<std::string, PhotoReply> replies;
  std::map<std::string, int> hits;
  std::map<std::string, std::shared_ptr<std::atomic<std::size_t>>> sent;

  // The caller must hold m, since this may add to the map. The shared pointer lets a body provider
  // go on counting after the lock is gone.
  std::shared_ptr<std::atomic<std::size_t>> counter(const std::string& path) {
    auto& c = sent[path];
    if (!c) c = std::make_shared<std::atomic<std::size_t>>(0);
    return c;
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    PhotoReply reply;
    std::shared_ptr<std::atomic<std::size_t>> count;
    {
      std::lock_guard<std::mutex> l(m);
      // Counted before the lookup, so requests for unscripted paths that end in 404 count too.
      ++hits[req.path];
      count = counter(req.path);
      auto it = replies.find(req.path);
      if (it == replies.end()) {
        res.status = 404;
        res.set_content("no scripted photo", "text/plain");
        return;
      }
      // A copy, so a later on() for the same path does not affect a reply already being sent.
      reply = it->second;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    // Shared with the provider lambdas, which the server calls after this function has returned
    // and its locals are gone.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    // Takes precedence over chunk when both are set.
    if (reply.announced) {
      res.set_content_provider(*reply.announced, reply.content_type,
                               [body, count](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // Returning false breaks off the reply. With a 10-byte body
                                 // announced as 100, the first call sends 10 bytes and the next,
                                 // at offset 10, stops here, leaving the client 90 short.
                                 if (offset >= body->size()) return false;
                                 const std::size_t n = std::min(length, body->size() - offset);
                                 *count += n;
                                 return sink.write(body->data() + offset, n);
                               });
    } else if (reply.chunk > 0) {
      const std::size_t piece = reply.chunk;
      res.set_chunked_content_provider(reply.content_type, [body, count, piece](std::size_t offset, httplib::DataSink& sink) {
        // done() writes the end of the chunked body. A 10-byte body in pieces of 4 goes out as 4,
        // 4 and 2, and the call at offset 10 finishes it. An empty body finishes on the first
        // call.
        if (offset >= body->size()) {
          sink.done();
          return true;
        }
        const std::size_t n = std::min(piece, body->size() - offset);
        *count += n;
        return sink.write(body->data() + offset, n);
      });
    } else {
      *count += body->size();
      res.set_content(*body, reply.content_type.c_str());
    }
  }
};

TlsPhotoHost::TlsPhotoHost() : impl_(std::make_unique<Impl>()) {
  impl_->dir = make_photo_cert_dir();
  impl_->server = std::make_unique<httplib::SSLServer>((impl_->dir / "cert.pem").c_str(), (impl_->dir / "key.pem").c_str());
  if (!impl_->server->is_valid()) throw std::runtime_error("the photo host's TLS set-up failed");
  // The handler and the thread keep this raw pointer. It stays good because Impl lives on the heap
  // until the destructor has joined the thread.
  Impl* impl = impl_.get();
  impl_->server->Get(R"(.*)", [impl](const httplib::Request& req, httplib::Response& res) { impl->answer(req, res); });
  // Binding is separate from listening so the port is known before the thread starts.
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("the photo host could not listen");
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // Waits for the accept loop so that a finished constructor means a running server.
  if (!poll_until(std::chrono::seconds(30), [&] { return impl_->server->is_running(); }, std::chrono::milliseconds(1)))
    throw std::runtime_error("the photo host's accept loop did not start");
}

TlsPhotoHost::~TlsPhotoHost() {
  // The order matters: stop ends the accept loop, join waits for the thread that uses impl_, and
  // only then may the folder and Impl go.
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::error_code ec;
  std::filesystem::remove_all(impl_->dir, ec);
}

std::uint16_t TlsPhotoHost::port() const { return static_cast<std::uint16_t>(impl_->port); }

std::string TlsPhotoHost::url(std::string_view host, std::string_view path) const {
  return "https://" + std::string(host) + ":" + std::to_string(impl_->port) + std::string(path);
}

std::vector<std::string> TlsPhotoHost::resolve_entries() const {
  std::vector<std::string> out;
  for (const char* name : kPhotoHostNames) out.push_back(std::string(name) + ":" + std::to_string(impl_->port) + ":127.0.0.1");
  return out;
}

std::string TlsPhotoHost::peer() const { return "127.0.0.1:" + std::to_string(impl_->port); }

// The certificate is self-signed, so the same file serves as the CA that vouches for it.
std::string TlsPhotoHost::ca_file() const { return (impl_->dir / "cert.pem").string(); }

void TlsPhotoHost::on(std::string path, PhotoReply reply) {
  std::lock_guard<std::mutex> l(impl_->m);
  // Replaces an earlier reply for the path. The reply stays in place and answers each later
  // request too.
  impl_->replies[std::move(path)] = std::move(reply);
}

int TlsPhotoHost::hits(std::string_view path) const {
  std::lock_guard<std::mutex> l(impl_->m);
  auto it = impl_->hits.find(std::string(path));
  return it == impl_->hits.end() ? 0 : it->second;
}

std::size_t TlsPhotoHost::sent(std::string_view path) const {
  std::lock_guard<std::mutex> l(impl_->m);
  auto it = impl_->sent.find(std::string(path));
  // A path never requested gives 0. During a transfer the value can still grow between two calls.
  return it == impl_->sent.end() || !it->second ? 0 : it->second->load();
}

}  // namespace vorbellix::testing
