// ReleaseWholePages: gives the memory pages that lie wholly inside a buffer
// back to the system.  For buffers the library's objects keep for their
// whole life but use only a little of (a viewer's frame buffer, sized for
// the largest frame; a connection's request and response buffers): the
// allocator hands such memory from object to object, and a new one would
// otherwise keep resident every page its predecessors touched.  Any thread;
// the caller must own the buffer and need none of its contents.
#pragma once

#include <cstddef>

namespace tarpon {

// The pages wholly inside [begin, begin + size) read as zero afterwards and
// cost no memory until they are written again.  The partial pages at either
// end are left as they are.
void ReleaseWholePages(void* begin, size_t size);

}  // namespace tarpon
