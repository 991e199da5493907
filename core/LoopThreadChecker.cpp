// The failure path of the loop-thread checks.
#include "core/LoopThreadChecker.h"

#include <cstdio>
#include <cstdlib>

namespace tarpon {

void LoopThreadCheckFailed(const char* file, int line) {
    std::fprintf(stderr, "Tarpon: %s:%d ran on a thread other than its loop's; this is a bug in Tarpon\n", file, line);
    std::abort();
}

}  // namespace tarpon
