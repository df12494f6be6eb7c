/*
 * Runs a real httplib server on a background thread and answers from scripts that the test thread
 * may change at any time. A request goes through plain or with_reader into record, which stores it
 * and wakes waiters, then through answer, which gets a reply from script_for, waits out its delay
 * and fills the response. One mutex guards the routes, the recorded requests and the stopping
 * flag. One condition variable announces both new requests and the stop, so its waiters need a
 * predicate.
 */
#include "fakes/fake_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>
#include <thread>

#include "fakes/wait.hpp"

namespace vorbellix::testing {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters from b
  // as a has. The casts are needed because std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Holds either a list of replies or a responder; script_for uses the list only when the responder
// is empty.
struct Route {
  std::vector<FakeReply> replies;
  std::size_t next = 0;
  FakeResponder responder;
};

}  // namespace

FakeReply FakeReply::text(std::string body, int status) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::json(const nlohmann::json& body, int status) {
  FakeReply r;
  r.status = status;
  r.content_type = "application/json";
  r.body = body.dump();
  return r;
}

FakeReply FakeReply::endless(std::string piece, int status, std::string content_type) {
  FakeReply r;
  r.status = status;
  r.content_type = std::move(content_type);
  // Copies piece, so it must come before the move below. Having a chunk also makes answer take the
  // chunked path, the only one that looks at repeat.
  r.chunks.push_back(FakeChunk{piece, milliseconds(0)});
  r.repeat = std::move(piece);
  return r;
}

FakeReply FakeReply::silent() {
  FakeReply r;
  // The wait happens in Impl::pause, which stop() cuts short, so the length only has to outlast a
  // test.
  r.delay = std::chrono::hours(24);
  return r;
}

FakeReply FakeReply::stream(std::vector<std::string> chunks, milliseconds pause, std::string content_type) {
  FakeReply r;
  r.content_type = std::move(content_type);
  // With three chunks and a pause of 20 ms the waits are 0, 20 and 20 ms. An empty list leaves
  // chunks empty, and answer then sends an ordinary empty body.
  for (std::size_t i = 0; i < chunks.size(); ++i)
    r.chunks.push_back(FakeChunk{std::move(chunks[i]), i == 0 ? milliseconds(0) : pause});
  return r;
}

FakeReply& FakeReply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

FakeReply& FakeReply::after(milliseconds wait) {
  delay = wait;
  return *this;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

// The pointer leads into this request's own parts, so keep the request alive while using it;
// requests() returns copies, and a temporary one is gone after the statement.
const FormPart* RecordedRequest::part(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body); }

struct FakeServer::Impl {
  httplib::Server server;
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<RecordedRequest> seen;

  // Sleeps `d` unless the server stops first; false when it is stopping.
  bool pause(milliseconds d) {
    std::unique_lock lock(mutex);
    // record() notifies the same condition variable, so an arriving request wakes this wait too;
    // the predicate sends it back to sleep for the time that is left.
    if (d.count() > 0) changed.wait_for(lock, d, [&] { return stopping; });
    return !stopping;
  }

  RecordedRequest record(const httplib::Request& req, std::string body, std::vector<FormPart> parts) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    // Cut from the raw target to keep the query's percent-encoding, which params no longer has.
    if (const auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.params) r.params.emplace_back(k, v);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = std::move(body);
    r.parts = std::move(parts);
    {
      std::lock_guard lock(mutex);
      // Stores a copy, so the caller can go on using r without the lock.
      seen.push_back(r);
    }
    changed.notify_all();
    return r;
  }

  FakeReply script_for(const RecordedRequest& r) {
    FakeResponder responder;
    {
      std::lock_guard lock(mutex);
      // HEAD shares the script of GET, though the request stays recorded as HEAD.
      auto it = routes.find({r.method == "HEAD" ? "GET" : r.method, r.path});
      if (it == routes.end())
        return FakeReply::text("no scripted answer for " + r.method + " " + r.path, 404);
      Route& route = it->second;
      if (!route.responder) {
        // With two replies next runs 0, 1, 2 and stays there, so i is 0, 1, 1 and so on. The
        // subtraction relies on a non-empty list, which on() enforces.
        const std::size_t i = std::min(route.next, route.replies.size() - 1);
        if (route.next < route.replies.size()) ++route.next;
        return route.replies[i];
      }
      // Copied out so that it runs after the lock is released; a responder may then call on() or
      // requests(), which lock the same mutex. Parallel requests can run it at the same time.
      responder = route.responder;
    }
    return responder(r);
  }

  void answer(const RecordedRequest& r, httplib::Response& res) {
    FakeReply reply;
    try {
      reply = script_for(r);
    } catch (const std::exception& e) {
      reply = FakeReply::text(std::string("the fake's responder threw: ") + e.what(), 500);
    }
    // Waits before the response is filled in; a stop during the delay turns the scripted reply
    // into a 503.
    if (!pause(reply.delay)) {
      res.status = 503;
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.chunks.empty()) {
      res.set_content(reply.body, reply.content_type);
      return;
    }
    // The provider runs after this function has returned and reply is gone, so it shares ownership
    // of what it sends.
    auto chunks = std::make_shared<std::vector<FakeChunk>>(std::move(reply.chunks));
    const milliseconds hold = reply.hold_open;
    auto repeat = std::make_shared<std::string>(std::move(reply.repeat));
    res.set_chunked_content_provider(reply.content_type, [this, chunks, hold, repeat](std::size_t, httplib::DataSink& sink) {
      for (const auto& c : *chunks) {
        if (!pause(c.pause_before)) return false;
        // An empty chunk still costs its pause but writes nothing, since a zero-length chunk marks
        // the end of a chunked body.
        if (!c.bytes.empty() && !sink.write(c.bytes.data(), c.bytes.size())) return false;
      }
      while (!repeat->empty()) {
        // The zero pause only checks for a stop; without it a client that keeps reading would hold
        // this loop, and the join in stop(), forever.
        if (!pause(milliseconds(0)) || !sink.write(repeat->data(), repeat->size())) return false;
      }
      if (!pause(hold)) return false;
      sink.done();
      return true;
    });
  }

  void plain(const httplib::Request& req, httplib::Response& res) { answer(record(req, req.body, {}), res); }

  void with_reader(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    std::string body;
    std::vector<FormPart> parts;
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& f) {
            parts.push_back(FormPart{f.name, f.filename, f.content_type, {}});
            return true;
          },
          [&](const char* data, std::size_t n) {
            // httplib announces a part through the first callback before delivering its content,
            // so back() is the part being read.
            parts.back().content.append(data, n);
            return true;
          });
    } else {
      reader([&](const char* data, std::size_t n) {
        body.append(data, n);
        return true;
      });
    }
    answer(record(req, std::move(body), std::move(parts)), res);
  }
};

FakeServer::FakeServer() : FakeServer(0) {}

FakeServer::FakeServer(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  Impl* self = impl_.get();
  auto& s = impl_->server;
  const auto plain = [self](const httplib::Request& req, httplib::Response& res) { self->plain(req, res); };
  const auto reading = [self](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) { self->with_reader(req, res, reader); };
  // The patterns are catch-alls: httplib does no routing of its own, and script_for decides
  // between a script and the 404.
  s.Get(".*", plain);
  s.Options(".*", plain);
  s.Post(".*", plain);
  s.Put(".*", plain);
  s.Patch(".*", plain);
  s.Delete(".*", plain);
  s.Post(".*", reading);
  s.Put(".*", reading);
  s.Patch(".*", reading);
  s.Delete(".*", reading);
  s.set_keep_alive_timeout(1);
  // The two bind calls report differently, one with the port or -1 and the other with a bool, so
  // both are brought to a port number or -1. Binding here, before the thread starts, makes the
  // port known to the constructor.
  const int bound = port == 0 ? s.bind_to_any_port("127.0.0.1") : (s.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) throw std::runtime_error("the fake server could not bind 127.0.0.1" + (port == 0 ? std::string() : ":" + std::to_string(port)));
  impl_->port = static_cast<std::uint16_t>(bound);
  impl_->thread = std::thread([self] { self->server.listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  if (!poll_until(std::chrono::seconds(30), [&] { return s.is_running(); }, milliseconds(1)))
    throw std::runtime_error("the fake server's accept loop did not start");
}

FakeServer::~FakeServer() { stop(); }

std::uint16_t FakeServer::port() const { return impl_->port; }

std::string FakeServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void FakeServer::on(std::string method, std::string path, FakeReply reply) {
  on(std::move(method), std::move(path), std::vector<FakeReply>{std::move(reply)});
}

void FakeServer::on(std::string method, std::string path, std::vector<FakeReply> replies) {
  if (replies.empty()) throw std::invalid_argument("a route needs at least one reply");
  std::lock_guard lock(impl_->mutex);
  // A new Route starts with next at 0, so scripting a path again restarts its sequence.
  impl_->routes[{std::move(method), std::move(path)}] = Route{std::move(replies), 0, {}};
}

void FakeServer::on(std::string method, std::string path, FakeResponder responder) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = Route{{}, 0, std::move(responder)};
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::vector<RecordedRequest> FakeServer::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->seen)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

// Counts requests since the server started, on whatever route and including those answered 404. To
// wait for one more, pass the current number plus one.
bool FakeServer::wait_for_requests(std::size_t count, milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->seen.size() >= count; });
}

void FakeServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    // The flag and the notification must come before the join: a handler asleep in pause() would
    // otherwise keep the thread busy for its full delay, a day for silent(). A later call returns
    // early, so the destructor may follow an explicit stop().
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void script_routes(FakeServer& server, const nlohmann::json& routes) {
  for (const auto& route : routes) {
    std::vector<FakeReply> replies;
    for (const auto& r : route.at("replies")) {
      const int status = r.value("status", 200);
      // chunks wins over json, and json over text; a reply with none of them is an empty text
      // body.
      if (r.contains("chunks")) {
        auto reply = FakeReply::stream(r["chunks"].get<std::vector<std::string>>(), milliseconds(0),
                                       r.value("content_type", std::string("application/x-ndjson")));
        reply.status = status;
        replies.push_back(std::move(reply));
      } else if (r.contains("json")) {
        replies.push_back(FakeReply::json(r["json"], status));
      } else {
        replies.push_back(FakeReply::text(r.value("text", std::string()), status));
      }
    }
    server.on(route.at("method").get<std::string>(), route.at("path").get<std::string>(), std::move(replies));
  }
}

}  // namespace vorbellix::testing
