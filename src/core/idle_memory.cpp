#include "core/idle_memory.hpp"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace vorbellix::core::idle_memory {

namespace {

// The registered releases, under their mutex.
struct IdleReleases {
  std::mutex mutex;
  std::vector<std::function<void()>> releases;
};

IdleReleases& idle_releases() {
  static IdleReleases r;
  return r;
}

// The whole pages of the executable's own relocation table (DT_RELA): the loader reads it once, before
// main, and nothing reads it again. The lazily bound calls' table (DT_JMPREL) is still read at run time,
// and the pages it shares with the table's ends are kept.
struct RelocationPages {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

int find_relocation_pages(struct dl_phdr_info* info, size_t, void* data) {
  // The first object of the list is the executable itself.
  auto* out = static_cast<RelocationPages*>(data);
  std::uintptr_t rela = 0, size = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
    for (const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
         dyn->d_tag != DT_NULL; ++dyn) {
      if (dyn->d_tag == DT_RELA) rela = dyn->d_un.d_ptr;
      if (dyn->d_tag == DT_RELASZ) size = dyn->d_un.d_val;
    }
  }
  if (!rela || !size) return 1;
  // The loader turns the address into the running one where the section is writable; elsewhere it is
  // still the file's.
  if (rela < info->dlpi_addr) rela += info->dlpi_addr;
  // Only from a read-only segment loaded from the file, whose pages nothing has written.
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    const std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) || rela < lo || rela + size > lo + ph.p_filesz) continue;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    out->begin = (rela + page - 1) / page * page;
    out->end = (rela + size) / page * page;
  }
  return 1;  // only the executable
}

RelocationPages relocation_pages() {
  static const RelocationPages pages = [] {
    RelocationPages p;
    dl_iterate_phdr(find_relocation_pages, &p);
    return p;
  }();
  return pages;
}

}  // namespace

void on_release(std::function<void()> release) {
  auto& r = idle_releases();
  std::lock_guard lock(r.mutex);
  r.releases.push_back(std::move(release));
}

void release() {
  std::vector<std::function<void()>> releases;
  {
    auto& r = idle_releases();
    std::lock_guard lock(r.mutex);
    releases = r.releases;
  }
  for (auto& fn : releases) fn();
  // The table lies in a read-only mapping of the file: its pages were never written, so dropping them
  // only means a later read (none is expected) takes them from the file again.
  if (const auto pages = relocation_pages(); pages.end > pages.begin) {
    madvise(reinterpret_cast<void*>(pages.begin), pages.end - pages.begin, MADV_DONTNEED);
  }
  malloc_trim(0);
}

long relocation_table_resident_kib() {
  const auto pages = relocation_pages();
  if (pages.end <= pages.begin) return 0;
  // Whether each page is mapped in this process now (bit 63 of its entry), not whether the file's
  // page is cached.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (pagemap < 0) return 0;
  long kib = 0;
  for (std::uintptr_t at = pages.begin; at < pages.end; at += page) {
    std::uint64_t entry = 0;
    const auto offset = static_cast<off_t>(at / page * sizeof entry);
    if (pread(pagemap, &entry, sizeof entry, offset) != static_cast<ssize_t>(sizeof entry)) break;
    if (entry >> 63) kib += static_cast<long>(page / 1024);
  }
  close(pagemap);
  return kib;
}

}  // namespace vorbellix::core::idle_memory
