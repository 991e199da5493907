// Scratch folders and whole-file reads for the tests.
#include "Files.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

namespace tarpon_test {

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char pattern[] = "/tmp/tarpon-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    mPath = made != nullptr ? made : "";
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The path is empty when no folder could be made. Errors go to ignored because a destructor
    // must not throw.
    if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
}

// A file that cannot be opened reads as empty, as in ReadText.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::string WaitForLine(const std::string& path, const std::string& pattern, std::chrono::milliseconds limit) {
    const std::regex re(pattern);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::istringstream lines(ReadText(path));
        std::string line;
        std::smatch m;
        while (std::getline(lines, line)) {
            // The whole line has to match. With a group its text is returned: "port ([0-9]+)" on
            // the line "port 8554" gives "8554". The file is read afresh each round, so it may
            // appear after the wait began.
            if (std::regex_match(line, m, re)) return m.size() > 1 ? m[1].str() : line;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
}

}  // namespace tarpon_test
