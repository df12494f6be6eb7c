#pragma once
// An HTTP server on 127.0.0.1 in a process of its own, so that what it holds never counts toward
// the peak memory of the clients a benchmark measures. Fork it before the benchmark starts any
// thread; stop it with SIGTERM and waitpid.
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace bench_support {

// Forks the server, lets `routes` set it up, and answers its pid (-1 when it could not fork);
// `port` is where it listens (-1 when it could not bind). Returns once the server accepts.
inline pid_t serve_in_own_process(const std::function<void(httplib::Server&)>& routes, int& port) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    httplib::Server server;
    routes(server);
    const int p = server.bind_to_any_port("127.0.0.1");
    if (write(fds[1], &p, sizeof p) != sizeof p) std::_Exit(1);
    close(fds[1]);
    server.listen_after_bind();
    std::_Exit(0);
  }
  close(fds[1]);
  if (read(fds[0], &port, sizeof port) != sizeof port) port = -1;
  close(fds[0]);
  // The listener accepts once listen_after_bind runs; give it a moment to get there.
  for (int i = 0; i < 100 && port > 0; ++i) {
    httplib::Client probe("127.0.0.1", port);
    if (probe.Head("/")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pid;
}

}  // namespace bench_support
