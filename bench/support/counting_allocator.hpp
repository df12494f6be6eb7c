#pragma once
// Counts the C++ allocations made while `g_counting` is up, for benchmarks that show a hot path
// allocates nothing. Replaces the global operator new, so include it in exactly one file of a
// benchmark program.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench_support {

inline std::atomic<bool> g_counting{false};
inline std::atomic<std::uint64_t> g_allocations{0};

}  // namespace bench_support

// These replace the global allocation functions, so new's memory comes from malloc and delete
// hands it back with free; GCC 12 sees free() on operator new's pointer and reports a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (bench_support::g_counting.load(std::memory_order_relaxed)) {
    bench_support::g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
