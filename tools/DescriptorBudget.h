// DescriptorBudget: how many file descriptors tarpon-serve may use, and how
// many viewers that leaves room for.
//
// The default soft limit (often 1024) is far below what the system allows
// (the hard limit); a flood of idle connections then took every descriptor,
// and the tool could no longer open its own input again.  main() raises the
// soft limit once at start, on the main thread, and caps the server's
// connections below what is left.
#pragma once

#include <cstdint>

namespace tarpon_tools {

// Raises the process's soft descriptor limit to its hard limit and returns
// the soft limit in force afterwards.
uint64_t RaiseDescriptorLimit();

// The most viewer connections that fit in limit descriptors, each viewer
// taking its connection and, over UDP, an RTP and an RTCP socket per track,
// with a reserve kept for the tool's input, the library and FFmpeg, and the
// descriptors of the server's loop threads beyond the first.
uint32_t ViewersWithinDescriptors(uint64_t limit, unsigned tracks, unsigned loops = 1);

}  // namespace tarpon_tools
