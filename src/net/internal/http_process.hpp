#pragma once
// Requests made by a short-lived process of the program's own, the HTTP helper (vorbellix-http, built
// from src/net/http_helper beside the programs): for a client whose `ClientOptions::own_process` is set,
// each request starts the helper, which runs it with this same client code and hands back the answer,
// then ends. libcurl and its TLS stack (GnuTLS, OpenSSL, their configuration and certificate stores)
// load in the helper and leave with it: a request the program makes rarely in the background (the
// update check) no longer leaves them in the program for the rest of the session.
//
// The two ends speak over one socket pair, in frames of a type byte, a 64-bit length and the payload.
// The program sends the request; the helper answers with the final answer or error, and on the way
// asks whether a redirect may be followed (when the request has a rule for that), and hands over the
// head and the pieces of a streamed body. Everything that runs code of the caller (the stream handler,
// the redirect rule, the cancel token and predicate) runs in the calling thread of the program; a
// handler that ends a stream, a cancel and an overdue helper end the helper with SIGKILL.
//
// Thread contract: as HttpClient's; each request has a helper of its own.
#include <string>

#include "net/http.hpp"

namespace vorbellix::net::http_process {

inline constexpr const char* kHelperFile = "vorbellix-http";

// `HttpClient::send` and `stream` of a client with `own_process`, made by the helper.
[[nodiscard]] Result<Response> send(const Request& request, const ClientOptions& options);
[[nodiscard]] Result<void> stream(const Request& request, const ClientOptions& options, const StreamHandler& handler);

// The helper's side: reads one request from `fd`, runs it in this process, answers on `fd`. The
// helper program's exit status (0 once the answer is sent, 2 when no request could be read).
int serve(int fd);

}  // namespace vorbellix::net::http_process
