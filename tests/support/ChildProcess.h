// ChildProcess: a program that a test starts (tarpon-serve, tarpon-play,
// ffmpeg, ffprobe, GStreamer, the LIVE555 servers), and RunProgram, which
// runs one to its end.  What the program writes is collected by two reader
// threads, or goes to files the test names.
//
// Made and driven by the test's thread.  The program is started with
// posix_spawn: its argv and whole environment are built before, so nothing
// allocates or changes the environment between fork and exec in a
// multi-threaded test process.  A test ends only its own children, by pid;
// the destructor kills and reaps a child that still runs, so no test leaves
// a process behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarpon_test {

// How a program is started; the defaults run it in the test's folder and
// environment, reading /dev/null, with both outputs collected.
struct ProgramOptions {
    std::string cwd;                         // "" keeps the test's folder
    std::map<std::string, std::string> env;  // set (or replaced) on top of the test's environment
    std::string stdinPath;                   // "" reads /dev/null
    std::string stdoutPath;                  // "" collects standard output (Stdout, ReadLine)
    std::string stderrPath;                  // "" collects standard error (Stderr)
    bool stderrToStdout = false;             // standard error joins standard output
};

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv[0] (looked up in PATH when it has no '/').  False when it
    // cannot start (a missing program, a file that cannot be opened).
    bool Start(const std::vector<std::string>& argv, const ProgramOptions& options = {});

    // The next line of collected standard output, without its newline, or
    // nothing when the timeout passes or the output ends first.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);

    // Waits up to timeout for the child to end: its exit status, or -(signal)
    // when a signal ended it; nothing if it still runs.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    // Whether it still runs (reaps it when it has ended).
    bool Running() { return mPid > 0 && !Wait(std::chrono::milliseconds(0)); }

    bool Signal(int signal);
    // SIGKILL and reap, if still running.
    void Kill();
    // SIGTERM, and SIGKILL if it has not ended within grace; reaped either way.
    void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

    pid_t Pid() const { return mPid; }
    // What it has written so far (standard error too, with stderrToStdout).
    std::string Stdout() const;
    std::string Stderr() const;

private:
    void Reader(int fd, bool isStdout);
    void JoinReaders();

    pid_t mPid = -1;
    std::optional<int> mStatus;
    std::thread mStdoutReader;
    std::thread mStderrReader;

    mutable std::mutex mLock;          // guards the four fields below
    std::condition_variable mChanged;  // new output or end of output
    std::string mStdout;
    size_t mStdoutConsumed = 0;  // what ReadLine has handed out
    std::string mStderr;
    bool mStdoutEnded = false;
};

// Runs a program to its end, killed (by pid) after timeout, and returns its
// exit status, -(signal) when a signal ended it, kNotStarted or kTimedOut.
// out and err, when given, receive what it wrote (with stderrToStdout, out
// receives both).
constexpr int kNotStarted = -1000;
constexpr int kTimedOut = -1001;
int RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, std::string* out = nullptr,
    std::string* err = nullptr, const ProgramOptions& options = {});

}  // namespace tarpon_test
