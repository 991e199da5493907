// Formats a diagnostic line and hands it to the debugger output.
#include "core/DebugPrintf.h"

#include <cstdarg>
#include <cstdio>

#include "platform/DebugOutput.h"

namespace tarpon {

void DebugPrintf(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts at the buffer and always terminates it.
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    OutputDebugString(line);
}

}  // namespace tarpon
