// tarpon-serve's periodic return of freed heap memory to the system.
#include "HeapTrimmer.h"

#include <malloc.h>

namespace tarpon_tools {

void HeapTrimmer::Due(Clock::time_point now) {
    if (now - mLast < kInterval) return;
    mLast = now;
    // Every arena's free chunks, not only the top of the heap (which the
    // C library trims by itself).
    malloc_trim(0);
}

}  // namespace tarpon_tools
