// The names under which the bench programs (bench/receive_throughput.cpp,
// bench/frame_latency.cpp) still reach the test kit: the kit's older
// namespace, a child process with its output in two files, and a run to the
// end in the same form.  Forwarders to ChildProcess and RunProgram only;
// remove once the bench programs call those.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace tarpon_test {

class Child : public ChildProcess {
public:
    Child(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath) {
        ProgramOptions options;
        options.stdoutPath = outPath;
        options.stderrPath = errPath;
        Start(argv, options);
    }
    // The exit status, or -1 if it has not ended within timeoutMs.
    int Wait(int timeoutMs) { return ChildProcess::Wait(std::chrono::milliseconds(timeoutMs)).value_or(-1); }
};

inline int RunProgram(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath,
                      int timeoutMs) {
    Child child(argv, outPath, errPath);
    return child.Wait(timeoutMs);
}

}  // namespace tarpon_test

namespace tarpon_e2e = tarpon_test;
