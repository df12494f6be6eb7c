// Linked into every test executable: the folders of this build, made known to the tests through the
// environment before any test runs (a value already set from outside wins), and the sanitizers'
// options.
#include <cstdlib>

namespace {

struct TestEnvironment {
  TestEnvironment() {
    setenv("VX_SOURCE_DIR", VX_TEST_SOURCE_DIR, 0);
    setenv("VX_BUILD_DIR", VX_TEST_BUILD_DIR, 0);
    setenv("VX_DEPS_PREFIX", VX_TEST_DEPS_PREFIX, 0);
  }
};

const TestEnvironment g_environment;

}  // namespace

// handle_sigill: a build whose undefined-behaviour checks trap (VX_UBSAN_TRAP) reports a failed check's
// stack through AddressSanitizer's report of the signal.
extern "C" const char* __asan_default_options() { return "detect_leaks=1:abort_on_error=0:handle_sigill=1"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
// One-time allocations that GLib-based libraries keep for the life of the process (type system,
// D-Bus connection caches) are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libsecret-1.so\n";
}
