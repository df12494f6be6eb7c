#pragma once
// What the listener module (src/net/loopback, built as libvorbellix-loopback.so) and the code that
// opens it (loopback.cpp) agree on: the file's name, its one entry point, and the two sides of the
// server. The module holds everything that calls cpp-httplib; loopback.cpp opens it with dlopen when
// the first listener starts. Linked, libcpp-httplib was loaded at every start, and its load-time
// constructor initialised OpenSSL's libssl (its configuration file and every error string) in a
// process that never listens until the user signs in to a calendar.
//
// Thread contract: the server calls its host from its own threads, several at once; the host's
// `serve` must cope with that. `listen` is called once, `stop` any number of times from any thread.
#include <cstdint>
#include <functional>
#include <string>

#include "net/loopback.hpp"

#define VX_LOOPBACK_MODULE_EXPORT __attribute__((visibility("default")))

namespace vorbellix::net::loopback_module {

inline constexpr const char* kLoopbackModuleFile = "libvorbellix-loopback.so";
inline constexpr const char* kLoopbackModuleEntry = "vorbellix_loopback_server_new";

// The listener's side, which the server calls.
class Host {
 public:
  // Answers one request.
  virtual LoopbackReply serve(LoopbackRequest request) = 0;
  // Runs `body` (one connection's exchange) on a thread of its own; throws std::system_error when no
  // thread can be made.
  virtual void start_connection(std::function<void()> body) = 0;
  // Waits until every connection's thread has ended.
  virtual void join_connections() = 0;

 protected:
  ~Host() = default;
};

struct Listening {
  // The port listened on; 0 when the server could not listen there.
  std::uint16_t port = 0;
  // What the HTTP library threw, if it threw; the port is then 0.
  std::string thrown;
};

// The HTTP server on 127.0.0.1, with the bounds net/loopback.hpp describes. Destroying it stops it.
class Server {
 public:
  virtual ~Server() = default;
  // Listens at `port` (0: a free port the system picks) and accepts on a thread of its own.
  virtual Listening listen(std::uint16_t port) = 0;
  // Stops accepting, ends every open connection's exchange and waits for the accepting thread.
  virtual void stop() = 0;
};

}  // namespace vorbellix::net::loopback_module

// A new server that answers through `host`, which must outlive it; the caller owns it. Null when it
// could not be made. The module stays loaded for the life of the process.
extern "C" VX_LOOPBACK_MODULE_EXPORT vorbellix::net::loopback_module::Server* vorbellix_loopback_server_new(
    vorbellix::net::loopback_module::Host* host);
