// Giving the whole pages of a buffer back to the system.
#include "platform/PageRelease.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace tarpon {

void ReleaseWholePages(void* begin, size_t size) {
    static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t start = reinterpret_cast<uintptr_t>(begin);
    const uintptr_t from = (start + page - 1) & ~(page - 1);
    const uintptr_t to = (start + size) & ~(page - 1);
    // Advice only: on failure the pages simply stay.
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace tarpon
