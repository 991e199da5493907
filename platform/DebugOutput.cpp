// The process-wide sink of diagnostic lines, and the default one: standard error.
#include "platform/DebugOutput.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {

// Guards the sink and its context, and is held while a line is handed to the
// sink, so that a sink being replaced is not called after the setter returns
// and lines never interleave.  The one host call made under a lock of ours;
// include/tarpon/Tarpon.h tells sinks not to call back in (docs/locks.md).
std::mutex gSinkLock;
TarponDebugSink gSink = nullptr;
void* gSinkContext = nullptr;

void WriteToStandardError(const char* line) {
    const size_t len = std::strlen(line);
    // One write keeps lines from different threads apart.
    ssize_t r;
    do {
        r = ::write(STDERR_FILENO, line, len);
    } while (r < 0 && errno == EINTR);
}

}  // namespace

TARPON_API void TarponSetDebugSink(TarponDebugSink sink, void* context) {
    std::lock_guard<std::mutex> lock(gSinkLock);
    gSink = sink;
    gSinkContext = sink != nullptr ? context : nullptr;
}

namespace tarpon {

void OutputDebugString(const char* line) {
    std::lock_guard<std::mutex> lock(gSinkLock);
    if (gSink != nullptr) {
        gSink(gSinkContext, line);
    } else {
        WriteToStandardError(line);
    }
}

}  // namespace tarpon
