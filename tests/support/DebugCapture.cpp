/*
 * Collects the module's diagnostic lines: the constructor registers Sink with the object as its
 * context, Sink appends under mLock, and the readers work on copies taken under that lock.
 */
#include "DebugCapture.h"

#include <cstdio>

#include <tarpon/Tarpon.h>

namespace tarpon_test {

DebugCapture::DebugCapture() { TarponSetDebugSink(&DebugCapture::Sink, this); }

DebugCapture::~DebugCapture() { TarponSetDebugSink(nullptr, nullptr); }

void DebugCapture::Sink(void* context, const char* line) {
    auto* self = static_cast<DebugCapture*>(context);
    std::lock_guard<std::mutex> lock(self->mLock);
    self->mLines.emplace_back(line);
}

std::vector<std::string> DebugCapture::Lines() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mLines;
}

void DebugCapture::Clear() {
    std::lock_guard<std::mutex> lock(mLock);
    mLines.clear();
}

size_t DebugCapture::Count(const std::string& pattern) const {
    const std::regex re(pattern);
    size_t n = 0;
    // Lines returns a copy, so the matching runs without holding up threads that log.
    for (const std::string& line : Lines()) {
        if (std::regex_match(line, re)) ++n;
    }
    return n;
}

std::string ErrorLinePattern(const std::string& sourceFile, unsigned hr) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", hr);
    // sourceFile goes in unescaped, so the dot in a file name matches any character.
    return "tarpon: [^\n]+ \\(hr=0x" + std::string(hex) + ", " + sourceFile + " line [0-9]+\\)\n";
}

}  // namespace tarpon_test
