// Real peers for the interoperability tests: a temporary folder, programs
// run to completion with a time limit, and server programs that run until
// the test ends.  Only processes started here are ever signalled, by pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace client_test {

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return mPath; }
    std::string File(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

struct RunResult {
    bool finished = false;  // false: killed at the time limit
    int exitCode = -1;
    std::string output;     // standard output and error together
};

// Runs argv[0] (a path) in cwd with extra environment variables, waits at
// most limit, and kills it (by pid) if it is still running then.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd = "",
              std::chrono::milliseconds limit = std::chrono::seconds(60),
              const std::map<std::string, std::string>& env = {});

// A program that runs in the background until Stop or destruction, which send
// SIGTERM to its pid, then SIGKILL after a grace period.  Its standard output
// and error go to a file in the log folder.
class PeerProcess {
public:
    PeerProcess(const std::vector<std::string>& argv, const std::string& cwd, const std::string& logFile,
                const std::map<std::string, std::string>& env = {});
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool Running();
    void Stop();
    // Sends sig to the program (by pid).
    void Signal(int sig);
    // Waits at most limit for the program to end; true with its exit code
    // (-1 when a signal ended it) once it has.
    bool WaitForExit(std::chrono::milliseconds limit, int* exitCode);
    std::string Log() const;

private:
    pid_t mPid = -1;
    std::string mLogFile;
};

// Waits (bounded) until path holds a line that matches pattern; returns its
// first capture group, or "" at the time limit.
std::string WaitForLine(const std::string& path, const std::string& pattern,
                        std::chrono::milliseconds limit = std::chrono::seconds(20));

// The number of video frames ffmpeg decodes from a file; -1 when it fails.
int DecodedFrames(const std::string& path);

std::string ReadFile(const std::string& path);
bool Executable(const std::string& path);

}  // namespace client_test
