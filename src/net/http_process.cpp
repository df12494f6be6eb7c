#include "net/internal/http_process.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "core/own_module.hpp"
#include "core/socket_io.hpp"
#include "core/try.hpp"

extern char** environ;

// Where this build puts the helper (src/net/CMakeLists.txt); the tests' programs find it there.
#ifndef VX_HTTP_HELPER_PATH
#define VX_HTTP_HELPER_PATH ""
#endif

namespace vorbellix::net::http_process {

namespace {

using Clock = std::chrono::steady_clock;

// Frame types. From the program: the request, and the answer to a redirect question. From the helper:
// the rest.
enum class Frame : char {
  Request = 'q',
  RedirectAnswer = 'y',
  AskRedirect = 'r',
  Open = 'o',
  Chunk = 'c',
  Answer = 'a',
  Finished = 'k',
  Failure = 'e',
};

// How often a request with a cancel token or predicate asks it while the helper works: as often as the
// in-process transfer does.
constexpr int kHelperCancelPollMs = 50;
constexpr int kHelperIdlePollMs = 1000;
// A helper that has not answered this long after the request's own time limit is ended (it enforces the
// limit itself; this only bounds a helper that hangs).
constexpr auto kHelperGrace = std::chrono::seconds(10);

// ---- Encoding --------------------------------------------------------------------------------------

class WireWriter {
 public:
  void byte(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void number(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void text(std::string_view s) {
    number(s.size());
    out_.append(s);
  }
  void limit(const std::optional<milliseconds>& v) {
    byte(v ? 1 : 0);
    number(v ? static_cast<std::uint64_t>(v->count()) : 0);
  }
  void size_cap(const std::optional<std::size_t>& v) {
    byte(v ? 1 : 0);
    number(v ? *v : 0);
  }
  void headers(const Headers& hs) {
    number(hs.size());
    for (const auto& h : hs) {
      text(h.name);
      text(h.value);
      byte(h.sensitive ? 1 : 0);
    }
  }
  std::string frame(Frame type) const { return frame_of(type, out_); }
  // A frame whose payload is `payload` as it stands (a piece of a body).
  static std::string frame_of(Frame type, std::string_view payload) {
    std::string f(1, static_cast<char>(type));
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xff));
    f.append(payload);
    return f;
  }

 private:
  std::string out_;
};

// Reads what WireWriter wrote; any shortfall leaves `ok` false and gives zeros.
class WireReader {
 public:
  explicit WireReader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_ && in_.empty(); }
  std::uint8_t byte() {
    if (in_.empty()) return fail<std::uint8_t>();
    const auto v = static_cast<std::uint8_t>(in_.front());
    in_.remove_prefix(1);
    return v;
  }
  std::uint64_t number() {
    if (in_.size() < 8) return fail<std::uint64_t>();
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(in_[i])) << (8 * i);
    in_.remove_prefix(8);
    return v;
  }
  std::string text() {
    const std::uint64_t n = number();
    if (n > in_.size()) return fail<std::string>();
    std::string s(in_.substr(0, n));
    in_.remove_prefix(n);
    return s;
  }
  std::optional<milliseconds> limit() {
    const bool set = byte() != 0;
    const std::uint64_t v = number();
    if (!set) return std::nullopt;
    return milliseconds(static_cast<milliseconds::rep>(v));
  }
  std::optional<std::size_t> size_cap() {
    const bool set = byte() != 0;
    const std::uint64_t v = number();
    if (!set) return std::nullopt;
    return static_cast<std::size_t>(v);
  }
  Headers headers() {
    Headers hs;
    const std::uint64_t n = number();
    for (std::uint64_t i = 0; i < n && ok_; ++i) {
      Header h;
      h.name = text();
      h.value = text();
      h.sensitive = byte() != 0;
      hs.push_back(std::move(h));
    }
    return hs;
  }

 private:
  template <class T>
  T fail() {
    ok_ = false;
    in_ = {};
    return T{};
  }
  std::string_view in_;
  bool ok_ = true;
};

// What crosses to the helper of a request: everything but the caller's code, of which only whether a
// redirect rule exists goes (the helper then asks about each redirect).
std::string request_frame(const Request& r, const ClientOptions& o, bool streaming) {
  WireWriter w;
  w.text(o.user_agent);
  w.limit(o.timeout);
  w.limit(o.connect_timeout);
  w.text(r.method);
  w.text(r.url);
  w.headers(r.headers);
  w.text(r.body);
  w.limit(r.timeout);
  w.limit(r.connect_timeout);
  w.limit(r.idle_timeout);
  w.size_cap(r.max_body);
  w.number(static_cast<std::uint64_t>(static_cast<std::int64_t>(r.max_redirects)));
  w.byte(r.redirect_allowed ? 1 : 0);
  w.byte(streaming ? 1 : 0);
  return w.frame(Frame::Request);
}

void write_head(WireWriter& w, const ResponseHead& h) {
  w.number(static_cast<std::uint64_t>(h.status));
  w.text(h.url);
  w.headers(h.headers);
}

ResponseHead read_head(WireReader& in) {
  ResponseHead h;
  h.status = static_cast<int>(in.number());
  h.url = in.text();
  h.headers = in.headers();
  return h;
}

std::string failure_frame(const HttpError& e) {
  WireWriter w;
  w.byte(static_cast<std::uint8_t>(e.kind));
  w.text(e.detail);
  w.number(static_cast<std::uint64_t>(e.status));
  w.headers(e.headers);
  w.text(e.body);
  return w.frame(Frame::Failure);
}

std::optional<HttpError> read_failure(std::string_view payload) {
  WireReader in(payload);
  HttpError e;
  const std::uint8_t kind = in.byte();
  if (kind > static_cast<std::uint8_t>(HttpErrorKind::Other)) return std::nullopt;
  e.kind = static_cast<HttpErrorKind>(kind);
  e.detail = in.text();
  e.status = static_cast<int>(in.number());
  e.headers = in.headers();
  e.body = in.text();
  if (!in.ok()) return std::nullopt;
  return e;
}

// ---- The socket ------------------------------------------------------------------------------------

using core::send_all;

// Reads exactly `n` bytes. `keep_waiting` (when given) is asked whenever nothing arrived for
// `poll_ms`: false gives up.
template <class KeepWaiting>
bool receive_exactly(int fd, char* out, std::size_t n, int poll_ms, const KeepWaiting& keep_waiting) {
  while (n > 0) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, poll_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) {
      if (!keep_waiting()) return false;
      continue;
    }
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

template <class KeepWaiting>
std::optional<std::pair<Frame, std::string>> receive_frame(int fd, int poll_ms, const KeepWaiting& keep_waiting) {
  std::array<char, 9> head{};
  if (!receive_exactly(fd, head.data(), head.size(), poll_ms, keep_waiting)) return std::nullopt;
  WireReader length(std::string_view(head.data() + 1, 8));
  const std::uint64_t n = length.number();
  // Nothing the helper sends is larger than the largest body a request may take; a length past what
  // this machine can hold is a broken stream, not an allocation to attempt.
  if (n > (std::uint64_t{1} << 40)) return std::nullopt;
  std::string payload(static_cast<std::size_t>(n), '\0');
  if (n && !receive_exactly(fd, payload.data(), payload.size(), poll_ms, keep_waiting)) return std::nullopt;
  return std::pair{static_cast<Frame>(head[0]), std::move(payload)};
}

// ---- The program's side ----------------------------------------------------------------------------

// A started helper; ended (SIGKILL) and reaped when dropped, whatever it is doing.
class Helper {
 public:
  Helper(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() { end(); }

  int fd() const { return fd_; }

  // Ends it and says how it had ended by then: "exit status 3", "signal 11".
  std::string end() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (pid_ <= 0) return how_;
    // A helper that ended on its own has its status waiting; one still running is ended now.
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == 0) {
      ::kill(pid_, SIGKILL);
      while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
      }
      how_ = "it did not answer";
    } else if (got == pid_ && WIFEXITED(status)) {
      how_ = fmt::format("exit status {}", WEXITSTATUS(status));
    } else if (got == pid_ && WIFSIGNALED(status)) {
      how_ = fmt::format("signal {}", WTERMSIG(status));
    } else {
      how_ = "its status is unknown";
    }
    pid_ = -1;
    return how_;
  }

 private:
  pid_t pid_;
  int fd_;
  std::string how_;
};

HttpError helper_error(std::string detail) { return HttpError::of(HttpErrorKind::Other, std::move(detail)); }

std::expected<std::filesystem::path, std::string> find_helper() {
  const auto places = core::own_module::places(kHelperFile, VX_HTTP_HELPER_PATH);
  for (const auto& p : places)
    if (::access(p.c_str(), X_OK) == 0) return p;
  std::string looked;
  for (const auto& p : places) looked += (looked.empty() ? "" : ", ") + p.string();
  return std::unexpected(fmt::format("the HTTP helper {} was not found (looked for {}): reinstall Vorbellix", kHelperFile,
                                     looked.empty() ? std::string("nothing") : looked));
}

std::expected<std::unique_ptr<Helper>, std::string> start_helper() {
  const auto path = VX_TRY(find_helper());
  std::array<int, 2> ends{-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0)
    return std::unexpected(fmt::format("the HTTP helper could not be started: {}", std::strerror(errno)));
  // The helper gets its end as standard input and nothing else of this process but standard output and
  // error; its signals start at their defaults, none blocked.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const std::string program = path.string();
  std::array<char*, 2> argv{const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(ends[1]);
  if (rc != 0) {
    ::close(ends[0]);
    return std::unexpected(fmt::format("the HTTP helper {} could not be started: {}", program, std::strerror(rc)));
  }
  return std::make_unique<Helper>(pid, ends[0]);
}

bool cancelled_now(const Request& r) { return (r.cancel && r.cancel->cancelled()) || (r.cancelled_when && r.cancelled_when()); }

// One request through a helper. A send's answer goes to `answer`; a stream's head and pieces to
// `handler`.
// One frame from the helper: the conversation's end (the answer, the stream's end or a failure), or
// nothing while it goes on. `lost` is set when the helper can no longer be written to.
std::optional<Result<void>> on_helper_frame(Helper& helper, const Request& request, const StreamHandler* handler,
                                            Response* answer, Frame type, const std::string& payload, bool& lost) {
  const auto unreadable = [&helper] {
    return Result<void>(std::unexpected(
        helper_error(fmt::format("the HTTP helper answered something unreadable ({})", helper.end()))));
  };
  WireReader in(payload);
  switch (type) {
    case Frame::AskRedirect: {
      const std::string to = in.text();
      if (!in.ok()) return unreadable();
      const bool allowed = !request.redirect_allowed || request.redirect_allowed(to);
      WireWriter w;
      w.byte(allowed ? 1 : 0);
      lost = !send_all(helper.fd(), w.frame(Frame::RedirectAnswer));
      return std::nullopt;
    }
    case Frame::Open: {
      const ResponseHead head = read_head(in);
      if (!handler || !in.ok()) return unreadable();
      // A handler that ends the stream ends the helper with it; that is not an error.
      if (handler->on_open && !handler->on_open(head)) return Result<void>{};
      return std::nullopt;
    }
    case Frame::Chunk:
      if (!handler) return unreadable();
      if (handler->on_chunk && !handler->on_chunk(payload)) return Result<void>{};
      return std::nullopt;
    case Frame::Answer: {
      Response r;
      static_cast<ResponseHead&>(r) = read_head(in);
      r.body = in.text();
      if (!answer || !in.ok()) return unreadable();
      *answer = std::move(r);
      return Result<void>{};
    }
    case Frame::Finished:
      if (handler) return Result<void>{};
      return unreadable();
    case Frame::Failure:
      if (auto e = read_failure(payload)) return Result<void>(std::unexpected(std::move(*e)));
      return unreadable();
    default:
      return unreadable();
  }
}

Result<void> converse(const Request& request, const ClientOptions& options, const StreamHandler* handler,
                      Response* answer) {
  if (cancelled_now(request)) return std::unexpected(HttpError::of(HttpErrorKind::Cancelled, "the request was cancelled"));
  const auto started = VX_TRY_AS(start_helper(), helper_error);
  Helper& helper = *started;

  const std::optional<milliseconds> total = request.timeout ? request.timeout : options.timeout;
  const std::optional<Clock::time_point> overdue_at =
      total ? std::optional(Clock::now() + *total + kHelperGrace) : std::nullopt;
  bool cancelled = false;
  bool overdue = false;
  const bool asks = request.cancel || request.cancelled_when;
  const int poll_ms = asks ? kHelperCancelPollMs : kHelperIdlePollMs;
  const auto keep_waiting = [&] {
    if (cancelled_now(request)) cancelled = true;
    else if (overdue_at && Clock::now() >= *overdue_at) overdue = true;
    return !cancelled && !overdue;
  };

  // A helper that died before reading the request is reported below, with how it ended.
  (void)send_all(helper.fd(), request_frame(request, options, handler != nullptr));
  bool lost = false;
  while (!lost) {
    if (asks && !keep_waiting()) break;
    auto frame = receive_frame(helper.fd(), poll_ms, keep_waiting);
    if (!frame) break;
    if (auto ended = on_helper_frame(helper, request, handler, answer, frame->first, frame->second, lost)) return *ended;
  }
  if (cancelled) return std::unexpected(HttpError::of(HttpErrorKind::Cancelled, "the request was cancelled"));
  if (overdue)
    return std::unexpected(HttpError::of(HttpErrorKind::Timeout, fmt::format("the request timed out after {} ms", total->count())));
  return std::unexpected(helper_error(fmt::format("the HTTP helper stopped without an answer ({})", helper.end())));
}

// ---- The helper's side -----------------------------------------------------------------------------

struct HelperRequest {
  ClientOptions options;
  Request request;
  bool streaming = false;
  bool asks_redirects = false;
};

std::optional<HelperRequest> read_request(std::string_view payload) {
  WireReader in(payload);
  HelperRequest h;
  h.options.user_agent = in.text();
  h.options.timeout = in.limit();
  h.options.connect_timeout = in.limit();
  Request& r = h.request;
  r.method = in.text();
  r.url = in.text();
  r.headers = in.headers();
  r.body = in.text();
  r.timeout = in.limit();
  r.connect_timeout = in.limit();
  r.idle_timeout = in.limit();
  r.max_body = in.size_cap();
  r.max_redirects = static_cast<int>(static_cast<std::int64_t>(in.number()));
  h.asks_redirects = in.byte() != 0;
  h.streaming = in.byte() != 0;
  if (!in.ok()) return std::nullopt;
  return h;
}

// Blocking: the helper has nothing else to do.
std::optional<std::pair<Frame, std::string>> receive_frame_waiting(int fd) {
  return receive_frame(fd, -1, [] { return true; });
}

}  // namespace

Result<Response> send(const Request& request, const ClientOptions& options) {
  Response r;
  VX_TRY(converse(request, options, nullptr, &r));
  return r;
}

Result<void> stream(const Request& request, const ClientOptions& options, const StreamHandler& handler) {
  return converse(request, options, &handler, nullptr);
}

int serve(int fd) {
  // The helper must not outlive the thread that waits for it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  auto frame = receive_frame_waiting(fd);
  if (!frame || frame->first != Frame::Request) return 2;
  auto asked = read_request(frame->second);
  if (!asked) return 2;
  HelperRequest& h = *asked;
  if (h.asks_redirects) {
    h.request.redirect_allowed = [fd](std::string_view to) {
      WireWriter w;
      w.text(to);
      if (!send_all(fd, w.frame(Frame::AskRedirect))) return false;
      auto reply = receive_frame_waiting(fd);
      if (!reply || reply->first != Frame::RedirectAnswer) return false;
      WireReader in(reply->second);
      const bool allowed = in.byte() != 0;
      return in.ok() && allowed;
    };
  }
  h.options.own_process = false;
  const HttpClient client(h.options);
  if (h.streaming) {
    StreamHandler handler;
    handler.on_open = [fd](const ResponseHead& head) {
      WireWriter w;
      write_head(w, head);
      return send_all(fd, w.frame(Frame::Open));
    };
    handler.on_chunk = [fd](std::string_view piece) {
      return send_all(fd, WireWriter::frame_of(Frame::Chunk, piece));
    };
    const auto done = client.stream(h.request, handler);
    (void)send_all(fd, done ? WireWriter().frame(Frame::Finished) : failure_frame(done.error()));
    return 0;
  }
  const auto answer = client.send(h.request);
  if (!answer) {
    (void)send_all(fd, failure_frame(answer.error()));
    return 0;
  }
  WireWriter w;
  write_head(w, *answer);
  w.text(answer->body);
  (void)send_all(fd, w.frame(Frame::Answer));
  return 0;
}

}  // namespace vorbellix::net::http_process
