// ToolVersion: the tools' --version text.
#include "ToolVersion.h"

#include <tarpon/Tarpon.h>

namespace tarpon_tools {

std::string ToolVersion(const char* name) {
    const char* module = nullptr;
    const char* live555 = nullptr;
    TarponGetVersion(&module, &live555);
    // The tools' own version is a literal joined in at build time; the library's two strings come
    // from the call above.
    return std::string(name) + " " TARPON_TOOLS_VERSION "\nTarpon library " + module + " on LIVE555 " + live555 + "\n";
}

}  // namespace tarpon_tools
