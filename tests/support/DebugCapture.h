// Captures the module's diagnostic lines while it exists, through the
// module's debug sink.  Lines arrive from any thread.
#pragma once

#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace tarpon_test {

class DebugCapture {
public:
    DebugCapture();
    ~DebugCapture();
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    std::vector<std::string> Lines() const;
    void Clear();
    // Lines that match the whole of pattern (ECMAScript).
    size_t Count(const std::string& pattern) const;

private:
    static void Sink(void* context, const char* line);

    mutable std::mutex mLock;  // guards mLines
    std::vector<std::string> mLines;
};

// The error line CheckHr writes, as a pattern: any line number.
std::string ErrorLinePattern(const std::string& sourceFile, unsigned hr);

}  // namespace tarpon_test
