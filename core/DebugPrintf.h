// DebugPrintf: the one writer of the module's diagnostic lines.  Formats into
// a stack buffer of 1024 characters (a line longer than 1023 is cut there)
// and hands the line, in one piece and unchanged, to the platform's debugger
// output.  Allocates nothing and may be called from any thread.
#pragma once

namespace tarpon {

void DebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tarpon
