// Process entry of the vorbellix executable.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fputs("Usage: vorbellix [--toggle | --start | --stop | --cancel | transcribe FILE | status | mcp | --help]\n",
             stdout);
  return 0;
}
