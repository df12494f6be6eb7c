#pragma once
// What an idle program gives back once its start-up is over: the caches its parts register, the
// pages of the executable's relocation table (read once, when the program was loaded), and the heap's
// wholly free pages. Every later use of what was given back simply reads or allocates it again.
// Any thread; the releases registered run on the thread that calls release().
//   core::idle_memory::on_release([] { cache.shrink(); });   // a part that holds a cache
//   core::idle_memory::release();                           // the shell, once the windows are up
#include <functional>

namespace vorbellix::core::idle_memory {

// Adds a release of a cache. It must never wait for a lock that a long task may hold (try it instead),
// as it may run on the main thread.
void on_release(std::function<void()> release);

// Runs the registered releases, then gives back the relocation table's pages and the heap's free pages.
void release();

// The KiB of the executable's relocation table mapped in this process (0 once given back, or when
// the executable has none that can be given back), for tests.
long relocation_table_resident_kib();

}  // namespace vorbellix::core::idle_memory
