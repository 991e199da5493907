// Starts, watches and ends the test's child processes with posix_spawn.
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// Launches a program through posix_spawn, gathers its output through pipes and reduces its end to
// one integer. Start builds the pipes and the child's descriptors, then gives each pipe to a
// Reader thread, which appends to a buffer under mLock and wakes ReadLine through mChanged. Wait
// reaps the child and joins the readers, and Kill, Stop and RunProgram rely on it for both. mPid
// is never reset, so one object runs at most one child, and once mStatus is set no further signal
// is sent.
extern char** environ;

namespace tarpon_test {

namespace {

// The file actions and attributes of one spawn, released with the object.
class SpawnPlan {
public:
    SpawnPlan() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnPlan() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnPlan(const SpawnPlan&) = delete;
    SpawnPlan& operator=(const SpawnPlan&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

}  // namespace

// The child is killed first so that its pipe ends close and the readers can reach end of file.
// Destroying a std::thread that is still joinable would terminate the test process.
ChildProcess::~ChildProcess() {
    Kill();
    JoinReaders();
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const ProgramOptions& options) {
    if (argv.empty() || mPid > 0) return false;
    // Everything the child needs exists before posix_spawn: argv, the whole
    // environment, and the file actions that set up its descriptors.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // A variable named in options.env is left out here and added below, so the child sees it
        // once. For "PATH=/bin" the key compared is "PATH".
        if (options.env.count(entry.substr(0, entry.find('='))) == 0) environment.push_back(entry);
    }
    for (const auto& [name, value] : options.env) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    // Pointers are taken only once environment is complete, because a later push_back could move
    // the strings and leave them dangling.
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int out[2] = {-1, -1}, err[2] = {-1, -1};
    auto closeAll = [&] {
        for (int fd : {out[0], out[1], err[0], err[1]})
            if (fd >= 0) close(fd);
    };
    const bool collectOut = options.stdoutPath.empty();
    const bool collectErr = options.stderrPath.empty() && !options.stderrToStdout;
    // O_CLOEXEC keeps the original pipe descriptors out of the executed program; the copies made
    // by dup2 below stay open across exec.
    if ((collectOut && pipe2(out, O_CLOEXEC) != 0) || (collectErr && pipe2(err, O_CLOEXEC) != 0)) {
        closeAll();
        return false;
    }

    SpawnPlan plan;
    // File actions run in the order they are added, so relative stdin, stdout and stderr paths are
    // resolved inside options.cwd.
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&plan.actions, options.cwd.c_str());
    posix_spawn_file_actions_addopen(
        &plan.actions, STDIN_FILENO, options.stdinPath.empty() ? "/dev/null" : options.stdinPath.c_str(), O_RDONLY, 0);
    if (collectOut)
        posix_spawn_file_actions_adddup2(&plan.actions, out[1], STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(
            &plan.actions, STDOUT_FILENO, options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the standard output action, since dup2 copies whatever descriptor 1 refers to at
    // that moment.
    if (options.stderrToStdout)
        posix_spawn_file_actions_adddup2(&plan.actions, STDOUT_FILENO, STDERR_FILENO);
    else if (collectErr)
        posix_spawn_file_actions_adddup2(&plan.actions, err[1], STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(
            &plan.actions, STDERR_FILENO, options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A test binary may block signals in its threads; the child starts clean.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default action
    // explicitly.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&plan.attributes, &none);
    posix_spawnattr_setsigdefault(&plan.attributes, &defaults);
    posix_spawnattr_setflags(&plan.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const bool searchPath = argv[0].find('/') == std::string::npos;
    const int failed = searchPath
                           ? posix_spawnp(&pid, args[0], &plan.actions, &plan.attributes, args.data(), envp.data())
                           : posix_spawn(&pid, args[0], &plan.actions, &plan.attributes, args.data(), envp.data());
    // While the parent held a write end, the reader would never see end of file. The -1 below
    // keeps closeAll from closing the same descriptor twice.
    if (out[1] >= 0) close(out[1]);
    if (err[1] >= 0) close(err[1]);
    out[1] = err[1] = -1;
    if (failed != 0) {
        closeAll();
        return false;
    }
    mPid = pid;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // With no pipe to read, ReadLine returns at once instead of waiting out its timeout.
        mStdoutEnded = !collectOut;
    }
    if (collectOut) mStdoutReader = std::thread(&ChildProcess::Reader, this, out[0], true);
    if (collectErr) mStderrReader = std::thread(&ChildProcess::Reader, this, err[0], false);
    return true;
}

void ChildProcess::Reader(int fd, bool isStdout) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Taken only after read returns, so a silent child never blocks ReadLine or Stdout on the
        // lock.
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

// With "a\nbc\n" collected, the first call returns "a" and moves mStdoutConsumed to 2, the next
// returns "bc" and moves it to 5. A last line without a newline is not returned, but Stdout still
// has it.
std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mLock);
    size_t nl = std::string::npos;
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
    // A child can be reaped only once, so later calls answer from the stored status.
    if (mStatus) return mStatus;
    if (mPid < 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(mPid, &status, WNOHANG);
        if (r == mPid) {
            // Exit code 3 gives 3; death by SIGKILL gives -9.
            mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            // The output ends with the program (unless a grandchild holds it).
            JoinReaders();
            return mStatus;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        // Checked after waitpid, so a zero timeout still polls once, which Running depends on.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool ChildProcess::Signal(int signal) {
    // After reaping, the system may give the pid to another process.
    if (mPid < 0 || mStatus) return false;
    return kill(mPid, signal) == 0;
}

void ChildProcess::Kill() {
    if (mPid < 0 || mStatus) return;
    kill(mPid, SIGKILL);
    Wait(std::chrono::seconds(10));
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
    // Tests whether Wait returned a status, not its value, so an exit status of 0 also counts as
    // ended.
    if (Signal(SIGTERM) && Wait(grace)) return;
    Kill();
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
    std::string* err, const ProgramOptions& options) {
    ChildProcess child;
    if (!child.Start(argv, options)) return kNotStarted;
    std::optional<int> status = child.Wait(timeout);
    if (!status) {
        child.Kill();
        // Replaces the -9 that the kill itself would produce, so callers can tell a timeout from a
        // crash.
        status = kTimedOut;
    }
    if (out != nullptr) *out = child.Stdout();
    if (err != nullptr) *err = child.Stderr();
    return *status;
}

}  // namespace tarpon_test
