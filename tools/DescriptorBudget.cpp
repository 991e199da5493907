// DescriptorBudget: the tool's descriptor limit raised, and the viewers it leaves room for.
#include "DescriptorBudget.h"

#include <sys/resource.h>

#include <algorithm>

namespace tarpon_tools {

namespace {

// The input (reopened by --loop), FFmpeg's own files, the listening sockets,
// the loop thread's wake-up pipe, standard streams, with room to spare.
constexpr uint64_t kReserve = 64;
// Each further loop thread of the server: its event poll and its wake-up.
constexpr uint64_t kPerExtraLoop = 2;

}  // namespace

uint64_t RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT32_MAX : uint64_t(limit.rlim_cur);
}

uint32_t ViewersWithinDescriptors(uint64_t limit, unsigned tracks, unsigned loops) {
    const uint64_t perViewer = 1 + 2 * uint64_t(std::max(tracks, 1u));
    const uint64_t reserve = kReserve + kPerExtraLoop * uint64_t(std::max(loops, 1u) - 1);
    const uint64_t usable = limit > reserve + perViewer ? limit - reserve : perViewer;
    return uint32_t(std::min<uint64_t>(usable / perViewer, UINT32_MAX));
}

}  // namespace tarpon_tools
