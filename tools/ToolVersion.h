// ToolVersion: the --version text of the tools, with the version of the
// library they run on (which may differ from the one they were built with).
// Called on the main thread.
#pragma once

#include <string>

namespace tarpon_tools {

// "NAME 1.0.0\nTarpon library 1.0.0 on LIVE555 2026.10.24\n"
std::string ToolVersion(const char* name);

}  // namespace tarpon_tools
