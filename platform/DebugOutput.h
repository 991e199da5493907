// The debugger output of the platform: one process-wide sink that takes whole
// lines.  The default sink writes each line to standard error with one
// write(); a host may install its own with TarponSetDebugSink.  Any thread.
#pragma once

#include <tarpon/WinTypes.h>

typedef void (*TarponDebugSink)(void* context, const char* line);
TARPON_API void TarponSetDebugSink(TarponDebugSink sink, void* context);

namespace tarpon {

// Hands one zero-terminated line, in one piece, to the current sink.
void OutputDebugString(const char* line);

}  // namespace tarpon
