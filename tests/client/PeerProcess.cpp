/*
 * Runs external programs for the tests, either to completion or as peers in the background. Both
 * ways go through one fork-and-exec helper that sends the child's output to a file, which is also
 * how results and log lines are read back. A peer's process ID is valid only until the child has
 * been reaped; it is then set to -1, and later calls do nothing. A test normally starts a peer,
 * polls its log for a line that shows it is ready, and lets the destructor end it.
 */
#include "PeerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace client_test {

namespace {

// Returns the child's ID, or -1 if fork() fails. A child that cannot enter cwd exits with 126, and
// one that cannot start the program with 127, so those codes may not come from the program itself.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::string& outFile,
            const std::map<std::string, std::string>& env) {
    // argv and the environment are built before fork(): the child of a
    // multi-threaded process may only make async-signal-safe calls (no
    // allocation, no setenv) until exec.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Inherited variables that env overrides are left out, so no name occurs twice: for
        // "PATH=/bin" the part before the equals sign, PATH, is looked up.
        if (env.count(entry.substr(0, entry.find('='))) == 0) environment.push_back(entry);
    }
    for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    // Pointers are taken only now that environment is complete; adding to it later could move the
    // strings.
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // Opened after chdir(), so a relative name would be resolved in cwd, while the parent reads it
    // from its own directory.
    const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
        close(out);
    }
    const int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    // Does not search PATH, so the first argument must be a path to the program. It returns only
    // on failure, and _exit() then skips the exit handlers and buffered output copied from the
    // parent.
    execve(args[0], args.data(), envp.data());
    _exit(127);
}

// Waits for pid at most limit; true with its status when it ended.
bool WaitFor(pid_t pid, std::chrono::milliseconds limit, int* status) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r < 0) return true;
        // Checked after waitpid(), so even a limit of zero looks at the child once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp() fills in the X's in place, so this must be a writable array. On failure the path
    // stays empty and the destructor removes nothing.
    char pattern[] = "/tmp/tarpon-client-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    mPath = made != nullptr ? made : "";
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The framemd5 output has one line per frame plus header lines that start with #, so counting the
// others gives the number of frames. Returns -1 if ffmpeg fails or runs out of time.
int DecodedFrames(const std::string& path) {
    const RunResult r = RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-v", "quiet", "-i", path, "-map", "0:v:0", "-f",
                                    "framemd5", "-"});
    if (!r.finished || r.exitCode != 0) return -1;
    int frames = 0;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != '#') ++frames;
    }
    return frames;
}

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd, std::chrono::milliseconds limit,
              const std::map<std::string, std::string>& env) {
    RunResult result;
    char outName[] = "/tmp/tarpon-client-run-XXXXXX";
    const int fd = mkstemp(outName);
    if (fd < 0) return result;
    // Only the unique name is needed; the child opens the file again itself.
    close(fd);
    const pid_t pid = Spawn(argv, cwd, outName, env);
    int status = 0;
    if (pid > 0) {
        result.finished = WaitFor(pid, limit, &status);
        if (!result.finished) {
            // After the kill a blocking wait reaps the child, so the output read below is final.
            // The exit code keeps its default here, as it does when a signal ended the program.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        } else if (WIFEXITED(status)) {
            result.exitCode = WEXITSTATUS(status);
        }
    }
    result.output = ReadFile(outName);
    unlink(outName);
    return result;
}

PeerProcess::PeerProcess(const std::vector<std::string>& argv, const std::string& cwd, const std::string& logFile,
                         const std::map<std::string, std::string>& env)
    : mPid(Spawn(argv, cwd, logFile, env)), mLogFile(logFile) {}

PeerProcess::~PeerProcess() { Stop(); }

bool PeerProcess::Running() {
    // Also covers a failed fork. The guard matters wherever a signal is sent: kill() with -1 would
    // reach every process the user may signal.
    if (mPid <= 0) return false;
    int status = 0;
    if (waitpid(mPid, &status, WNOHANG) == mPid) {
        mPid = -1;
        return false;
    }
    return true;
}

// Asks politely first and kills after five seconds. May be called repeatedly, and the destructor
// calls it again.
void PeerProcess::Stop() {
    if (mPid <= 0) return;
    kill(mPid, SIGTERM);
    int status = 0;
    if (!WaitFor(mPid, std::chrono::seconds(5), &status)) {
        kill(mPid, SIGKILL);
        waitpid(mPid, &status, 0);
    }
    mPid = -1;
}

void PeerProcess::Signal(int sig) {
    if (mPid > 0) kill(mPid, sig);
}

bool PeerProcess::WaitForExit(std::chrono::milliseconds limit, int* exitCode) {
    if (mPid <= 0) return false;
    int status = 0;
    // On a timeout the child keeps running and still belongs to this object; exitCode is not
    // written.
    if (!WaitFor(mPid, limit, &status)) return false;
    mPid = -1;
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

std::string PeerProcess::Log() const { return ReadFile(mLogFile); }

// Reads the whole file again every 20 ms. The pattern must match an entire line; the result is its
// first group if it has one, else the line. For example, "port ([0-9]+)" on "port 8554" gives
// "8554". An empty result means time ran out.
std::string WaitForLine(const std::string& path, const std::string& pattern, std::chrono::milliseconds limit) {
    const std::regex re(pattern);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::istringstream lines(ReadFile(path));
        std::string line;
        std::smatch m;
        while (std::getline(lines, line)) {
            if (std::regex_match(line, m, re)) return m.size() > 1 ? m[1].str() : line;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
}

}  // namespace client_test
