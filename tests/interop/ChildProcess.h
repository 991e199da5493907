// ChildProcess: a program that a test starts (tarpon-serve, ffmpeg, ffprobe),
// with its standard output and standard error collected by two reader threads.
//
// A test ends only its own children, by pid; the destructor kills and reaps a
// child that is still running, so no test leaves a process behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarpon_test {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (looked up in PATH).  stdinPath, when not empty, becomes
    // the child's standard input; otherwise it reads /dev/null.
    bool Start(const std::vector<std::string>& argv, const std::string& stdinPath = "");

    // The next line of standard output, without its newline, or nothing when
    // the timeout passes or the output ends first.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);

    // Waits up to timeout for the child to end: its exit status, or -(signal)
    // when a signal ended it; nothing if it still runs.
    std::optional<int> Wait(std::chrono::milliseconds timeout);

    bool Signal(int signal);
    // SIGKILL and reap, if still running.
    void Kill();

    pid_t Pid() const { return mPid; }
    std::string Stdout() const;
    std::string Stderr() const;

private:
    void Reader(int fd, bool isStdout);
    void JoinReaders();

    pid_t mPid = -1;
    std::optional<int> mStatus;
    std::thread mStdoutReader;
    std::thread mStderrReader;

    mutable std::mutex mLock;          // guards the three fields below
    std::condition_variable mChanged;  // new output or end of output
    std::string mStdout;
    size_t mStdoutConsumed = 0;  // what ReadLine has handed out
    std::string mStderr;
    bool mStdoutEnded = false;
};

// Runs a program to its end (killed after timeout) and returns its status;
// out and err receive what it wrote.
int RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, std::string* out = nullptr,
               std::string* err = nullptr);

}  // namespace tarpon_test
