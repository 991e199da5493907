/*
 * Forks and execs a program with both output streams on pipes, then lets one thread per pipe
 * append what arrives to strings that the callers share under mLock. Start comes first, since the
 * other calls rely on the pid and the threads it sets. Wait is the one place that reaps the child:
 * it stores mStatus, which from then on stops Signal and Kill from touching the pid. RunProgram
 * strings these steps together for a single run.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tarpon_test {

// The order matters: the readers stop at end of file, so the child has to end before they are
// joined, and destroying a joinable std::thread would terminate the test.
ChildProcess::~ChildProcess() {
    Kill();
    JoinReaders();
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& stdinPath) {
    int out[2], err[2];
    // dup2 clears close-on-exec on its copies, so the child keeps just descriptors 0 to 2 across
    // the exec.
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open(stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY);
        if (in < 0) _exit(126);
        dup2(in, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // A test binary may block signals in its threads; the child starts clean.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(args[0], args.data());
        std::fprintf(stderr, "cannot run %s\n", args[0]);
        // Start has already returned true in the parent, so a program that cannot be run shows up
        // as status 127 from Wait.
        _exit(127);
    }
    // While the parent held a write end, read would never report end of file and JoinReaders would
    // hang.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return false;
    }
    mPid = pid;
    mStdoutReader = std::thread(&ChildProcess::Reader, this, out[0], true);
    mStderrReader = std::thread(&ChildProcess::Reader, this, err[0], false);
    return true;
}

void ChildProcess::Reader(int fd, bool isStdout) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mLock);
        (isStdout ? mStdout : mStderr).append(buffer, size_t(n));
        mChanged.notify_all();
    }
    close(fd);
    if (isStdout) {
        std::lock_guard<std::mutex> lock(mLock);
        mStdoutEnded = true;
        mChanged.notify_all();
    }
}

void ChildProcess::JoinReaders() {
    if (mStdoutReader.joinable()) mStdoutReader.join();
    if (mStderrReader.joinable()) mStderrReader.join();
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mLock);
    size_t nl = std::string::npos;
    // The predicate leaves its find in nl: with "ab\ncd" and nothing consumed, nl is 2, the line
    // is "ab" and the next search starts at 3. An unterminated "cd" is available through Stdout
    // alone.
    mChanged.wait_for(lock, timeout, [&] {
        nl = mStdout.find('\n', mStdoutConsumed);
        return nl != std::string::npos || mStdoutEnded;
    });
    if (nl == std::string::npos) return std::nullopt;
    std::string line = mStdout.substr(mStdoutConsumed, nl - mStdoutConsumed);
    mStdoutConsumed = nl + 1;
    return line;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (mStatus) return mStatus;
    if (mPid < 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(mPid, &status, WNOHANG);
        if (r == mPid) {
            // Exit code 3 gives 3, SIGKILL gives -9.
            mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            JoinReaders();
            return mStatus;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool ChildProcess::Signal(int signal) {
    if (mPid < 0 || mStatus) return false;
    return kill(mPid, signal) == 0;
}

void ChildProcess::Kill() {
    if (mPid < 0 || mStatus) return;
    kill(mPid, SIGKILL);
    Wait(std::chrono::seconds(10));
}

std::string ChildProcess::Stdout() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mStdout;
}

std::string ChildProcess::Stderr() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mStderr;
}

int RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, std::string* out,
               std::string* err) {
    ChildProcess child;
    if (!child.Start(argv)) return -1000;
    std::optional<int> status = child.Wait(timeout);
    if (!status) {
        child.Kill();
        // Lies outside both exit codes and negated signals, as does -1000 for a failed start.
        status = -1001;
    }
    if (out != nullptr) *out = child.Stdout();
    if (err != nullptr) *err = child.Stderr();
    return *status;
}

}  // namespace tarpon_test
