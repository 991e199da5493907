// Files for tests: a scratch folder removed with the object, whole files
// read at once, and a bounded wait for a line that a program writes into a
// file.  Used from any test thread.
#pragma once

#include <chrono>
#include <string>

#include "support/Basics.h"

namespace tarpon_test {

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // "" when no folder could be made.
    const std::string& Path() const { return mPath; }
    std::string File(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

Bytes ReadFile(const std::string& path);
std::string ReadText(const std::string& path);
bool Executable(const std::string& path);

// Waits (bounded) until path holds a line that matches the whole of pattern;
// returns its first capture group (the line, without one), or "" at the time
// limit.
std::string WaitForLine(
    const std::string& path, const std::string& pattern, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tarpon_test
