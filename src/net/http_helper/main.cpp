// The HTTP helper: makes the one request that the program starting it sends on standard input (a socket)
// and answers there, then ends (net/internal/http_process.hpp).
#include "net/internal/http_process.hpp"

int main() { return vorbellix::net::http_process::serve(0); }
