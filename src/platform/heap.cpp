// The C library's heap, set up for a collector's cycles (see keep_heap_between_cycles).
#include "platform/platform.hpp"

// AddressSanitizer brings its own allocator, which these settings do not reach.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVANE_SANITIZED_HEAP 1
#endif
#endif

#if defined(__GLIBC__) && !defined(KORVANE_SANITIZED_HEAP)
#define KORVANE_TUNED_HEAP 1
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#endif

namespace korvane::platform {

#ifdef KORVANE_TUNED_HEAP
namespace {

constexpr int MIB = 1 << 20;
// Blocks up to this size come from the heap: the metrics body of a large farm is several
// megabytes, and a fresh mapping for it every cycle faults in every page again.
constexpr int LARGEST_HEAP_BLOCK = 32 * MIB;
// Free memory at the heap's top is kept up to this size instead of being given back.
constexpr int KEPT_FREE_TOP = 1024 * MIB;
// The heap grows by at least this much at a time; the room is address space until used.
constexpr int HEAP_GROWTH = 256 * MIB;

// Grows the main heap by HEAP_GROWTH now and asks the kernel for transparent huge pages on
// it. Only the heap grown here is advised: later growth, if any, and the heaps of other
// threads use ordinary pages.
void advise_huge_pages_on_heap() {
  // Larger than whatever room the heap's top has left, so that the heap grows here.
  void* probe = std::malloc(16 * MIB);
  if (probe == nullptr) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<std::uintptr_t>(probe) & ~(page - 1);
  std::free(probe);
  const auto to = reinterpret_cast<std::uintptr_t>(sbrk(0));
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace

void keep_heap_between_cycles() {
  mallopt(M_MMAP_THRESHOLD, LARGEST_HEAP_BLOCK);
  mallopt(M_TRIM_THRESHOLD, KEPT_FREE_TOP);
  mallopt(M_TOP_PAD, HEAP_GROWTH);
  advise_huge_pages_on_heap();
}
#else
void keep_heap_between_cycles() {}
#endif

}  // namespace korvane::platform
