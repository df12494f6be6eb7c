#pragma once
// A scripted HTTP server on 127.0.0.1 for tests: fake account, sync, speech and model services.
//
//   FakeServer server;                                   // listening on a free port at once
//   server.on("POST", "/v1/chat", FakeReply::json({{"ok", true}}));
//   server.on("GET", "/events", FakeReply::stream({"data: a\n", "\n"}, 20ms));
//   server.on("GET", "/flaky", {FakeReply::text("busy", 503), FakeReply::text("fine")});
//   server.on("GET", "/echo", [](const RecordedRequest& r) { return FakeReply::text(r.body); });
//   ... call server.url("/v1/chat") ...
//   auto seen = server.requests("POST", "/v1/chat");     // what arrived, in order
//
// Routes match the method and the decoded path exactly (the query is not part of the match). A
// list of replies is used in turn and its last one repeats. A request that matches no route gets
// 404 with "no scripted answer for <METHOD> <path>". Every request is recorded when it arrives,
// before any scripted delay, so a test can wait for it and then act while the answer is held.
// Delays and pauses end early when the server stops; the destructor stops it.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorbellix::testing {

using std::chrono::milliseconds;

struct FakeChunk {
  std::string bytes;
  milliseconds pause_before{0};
};

struct FakeReply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Wait before the status line is sent.
  milliseconds delay{0};
  // When not empty the body is sent chunked, piece by piece (and `body` is not used).
  std::vector<FakeChunk> chunks;
  // After the last chunk, keep the answer open this long before ending it.
  milliseconds hold_open{0};
  // When not empty, sent again and again after the chunks until the client goes away or the
  // server stops: an answer without end.
  std::string repeat;

  static FakeReply text(std::string body, int status = 200);
  static FakeReply json(const nlohmann::json& body, int status = 200);
  // A chunked body (server-sent events by default) with `pause` before every chunk but the first.
  static FakeReply stream(std::vector<std::string> chunks, milliseconds pause,
                          std::string content_type = "text/event-stream");

  // A chunked answer that never ends: `piece` after `piece` as fast as the client takes them.
  static FakeReply endless(std::string piece, int status = 200, std::string content_type = "application/json");
  // An answer whose status line never comes (until the server stops).
  static FakeReply silent();

  FakeReply& header(std::string name, std::string value);
  FakeReply& after(milliseconds wait);
};

struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;   // decoded
  std::string query;  // as sent, without the "?"
  std::vector<std::pair<std::string, std::string>> params;  // decoded query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;              // empty for multipart/form-data bodies: see `parts`
  std::vector<FormPart> parts;   // multipart/form-data bodies, parsed, in order

  // Header lookup ignores case.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> param(std::string_view name) const;
  const FormPart* part(std::string_view name) const;
  // The body parsed as JSON (a parse failure throws, failing the test).
  nlohmann::json json() const;
};

using FakeResponder = std::function<FakeReply(const RecordedRequest&)>;

class FakeServer {
 public:
  FakeServer();
  // Listening on exactly this port of 127.0.0.1 (for a service whose address a program cannot be told);
  // throws when the port is taken.
  explicit FakeServer(std::uint16_t port);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;

  // Replaces the route's script.
  void on(std::string method, std::string path, FakeReply reply);
  void on(std::string method, std::string path, std::vector<FakeReply> replies);
  void on(std::string method, std::string path, FakeResponder responder);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  // True once at least `count` requests have arrived, false when `limit` passes first.
  bool wait_for_requests(std::size_t count, milliseconds limit) const;

  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Scripts routes given as JSON, as the page tests send them: [{"method", "path", "replies": [reply]}]
// where a reply is {"status" (200), "json"} or {"status", "text"}, or {"status", "chunks": [texts]}
// for a chunked body ({"content_type"} names its type, "application/x-ndjson" unless given).
void script_routes(FakeServer& server, const nlohmann::json& routes);

}  // namespace vorbellix::testing
