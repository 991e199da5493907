// OptionWords: what the tools say about an option they do not take.
#include "OptionWords.h"

#include <cstring>

namespace tarpon_tools {

std::string RefusedOptionMessage(const option* options, const std::string& written) {
    if (written.size() > 2 && written.compare(0, 2, "--") == 0) {
        const std::string name = written.substr(2);
        std::string fits;
        int count = 0;
        for (const option* o = options; o->name != nullptr; ++o) {
            if (std::strncmp(o->name, name.c_str(), name.size()) != 0) continue;
            fits += std::string(count++ == 0 ? "" : ", ") + "--" + o->name;
        }
        if (count > 1) return "ambiguous option '" + written + "' (" + fits + ")";
    }
    return "unknown option '" + written + "'";
}

}  // namespace tarpon_tools
