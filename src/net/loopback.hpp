#pragma once
// A small HTTP listener on 127.0.0.1 only, for answers that come back through the user's browser
// (an OAuth redirect). It serves one handler on its own threads and lets the caller wait, with a
// time limit, for the request that the handler marks as the awaited one.
//
// Any local process can connect to 127.0.0.1, so no connection may hold the listener: each is
// served on a thread of its own under one deadline of 5 s for its whole exchange, a request may
// hold at most 1 MiB of body and 64 KiB of head, and beyond 16 connections open at once the
// oldest is dropped to make room.
//
// The HTTP server is in a shared library of the program's own (libvorbellix-loopback.so, beside
// the program), opened when the first listener starts; when it cannot be, `bind` says why and names
// the file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/http.hpp"

namespace vorbellix::net {

struct LoopbackRequest {
  std::string method;
  // The request target as sent (path and query, undecoded).
  std::string target;
  // The path, percent-decoded.
  std::string path;
  // The undecoded text after the first "?" of the target; empty when there is none.
  std::string query;
  Headers headers;
  std::string body;
};

struct LoopbackReply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  Headers headers;
  // The request is the awaited one: `wait` hands it over. False answers it and keeps waiting
  // (a browser's favicon request, for example).
  bool done = true;
};

// Runs on the listener's threads, possibly several at once.
using LoopbackHandler = std::function<LoopbackReply(const LoopbackRequest&)>;

class LoopbackListener {
 public:
  // Listens on 127.0.0.1 at `port`, or on a free port the system picks when `port` is 0.
  [[nodiscard]] static Result<std::unique_ptr<LoopbackListener>> bind(LoopbackHandler handler, std::uint16_t port = 0);
  // The same with the listener module looked for at `module_candidates` in order (the first file
  // that exists is opened) instead of beside the program, then where the build put it.
  [[nodiscard]] static Result<std::unique_ptr<LoopbackListener>> bind_with_module(
      const std::vector<std::filesystem::path>& module_candidates, LoopbackHandler handler, std::uint16_t port = 0);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string url() const;

  // The next awaited request (also one that came before the call), a Timeout error when none
  // comes within `limit`, or Cancelled when the listener is stopped meanwhile.
  [[nodiscard]] Result<LoopbackRequest> wait(milliseconds limit);

  // Closes the listener; safe to call more than once. The destructor calls it.
  void stop();

  struct Impl;

 private:
  explicit LoopbackListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorbellix::net
