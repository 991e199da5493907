// Helpers shared by the server and publishing tests (the running manager and
// Text come from support/TestKit.h): free
// loopback ports, a minimal RTSP DESCRIBE over a raw socket, test media made
// by Debian's ffmpeg, child processes ended by pid, and a thread that feeds a
// track in real time.  Header-only; every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "module/ManagerImpl.h"
#include "include/Tarpon.h"
#include "platform/Bstr.h"
#include "support/TestKit.h"

namespace tarpon_test {

using Bytes = std::vector<uint8_t>;

inline std::string Narrow(BSTR text) { return text == nullptr ? std::string("(null)") : tarpon::NarrowFromBstr(text).Text(); }

// A TCP port that was free on 127.0.0.1 a moment ago.
inline unsigned short FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

struct RtspAnswer {
    int status = 0;  // 0 when no answer came
    std::string headers;
    std::string body;
};

// Sends one request on a new connection and reads the answer (5 s at most).
inline RtspAnswer RtspRequest(unsigned short port, const std::string& request) {
    RtspAnswer answer;
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return answer;
    }
    send(s, request.data(), request.size(), MSG_NOSIGNAL);
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t wanted = std::string::npos;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, size_t(n));
        const size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos && wanted == std::string::npos) {
            size_t length = 0;
            const size_t at = data.find("Content-Length: ");
            if (at != std::string::npos && at < end) length = std::strtoul(data.c_str() + at + 16, nullptr, 10);
            wanted = end + 4 + length;
        }
        if (wanted != std::string::npos && data.size() >= wanted) break;
    }
    close(s);
    const size_t end = data.find("\r\n\r\n");
    if (data.compare(0, 9, "RTSP/1.0 ") == 0) answer.status = std::atoi(data.c_str() + 9);
    if (end != std::string::npos) {
        answer.headers = data.substr(0, end + 4);
        answer.body = data.substr(end + 4);
    }
    return answer;
}

inline RtspAnswer Describe(unsigned short port, const std::string& stream) {
    return RtspRequest(port, "DESCRIBE rtsp://127.0.0.1:" + std::to_string(port) + "/" + stream +
                                 " RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n");
}

// The lines of an SDP text that start with prefix.
inline std::vector<std::string> SdpLines(const std::string& sdp, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
    }
    return lines;
}

// A scratch folder removed with the object.
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/tarpon-test-XXXXXX";
        mPath = mkdtemp(name);
    }
    ~TempDir() {
        const std::string command = "rm -rf '" + mPath + "'";
        if (std::system(command.c_str()) != 0) std::perror("rm");
    }
    const std::string& Path() const { return mPath; }
    std::string File(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

inline Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string ReadText(const std::string& path) {
    const Bytes b = ReadFile(path);
    return std::string(b.begin(), b.end());
}

// A child process with its output in files; ended by its pid only.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath) {
        // Built before fork(): the child of a multi-threaded process may only
        // make async-signal-safe calls (no allocation) until exec.
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        mPid = fork();
        if (mPid == 0) {
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() {
        if (mPid > 0 && !mDone) {
            kill(mPid, SIGKILL);
            Wait(5000);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The exit status, or -1 if it has not ended within timeoutMs.
    int Wait(int timeoutMs) {
        if (mDone) return mStatus;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int status = 0;
            const pid_t r = waitpid(mPid, &status, WNOHANG);
            if (r == mPid) {
                mDone = true;
                mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return mStatus;
            }
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void Signal(int sig) {
        if (mPid > 0 && !mDone) kill(mPid, sig);
    }

private:
    pid_t mPid = -1;
    bool mDone = false;
    int mStatus = -1;
};

// Runs a program to its end (timeoutMs at most); its exit status.
inline int RunProgram(const std::vector<std::string>& argv, const std::string& outPath,
                      const std::string& errPath, int timeoutMs) {
    Child child(argv, outPath, errPath);
    return child.Wait(timeoutMs);
}

// Splits an Annex B byte stream into its NAL units (start codes removed).
inline std::vector<Bytes> SplitAnnexB(const Bytes& stream) {
    std::vector<Bytes> units;
    size_t i = 0;
    const size_t n = stream.size();
    auto startCodeAt = [&](size_t at) {
        return at + 3 <= n && stream[at] == 0 && stream[at + 1] == 0 && stream[at + 2] == 1;
    };
    while (i < n && !startCodeAt(i)) ++i;
    while (i < n) {
        i += 3;
        size_t j = i;
        while (j < n && !startCodeAt(j)) ++j;
        size_t end = j;
        // The zero of a four-byte start code belongs to the start code.
        if (j < n && end > i && stream[end - 1] == 0) --end;
        units.emplace_back(stream.begin() + long(i), stream.begin() + long(end));
        i = j;
    }
    return units;
}

// Access units: NAL units grouped so that each group starts at a parameter
// set or a slice that begins a picture.  Good enough for x264's output.
inline std::vector<std::vector<Bytes>> GroupAccessUnits(const std::vector<Bytes>& units) {
    std::vector<std::vector<Bytes>> groups;
    bool pictureSeen = false;
    for (const Bytes& u : units) {
        const int type = u.empty() ? 0 : (u[0] & 0x1F);
        const bool slice = type == 1 || type == 5;
        // first_mb_in_slice 0 starts with a set bit after the header byte.
        const bool firstSlice = slice && u.size() > 1 && (u[1] & 0x80) != 0;
        const bool startsUnit = groups.empty() || ((type == 7 || type == 9 || type == 6) && pictureSeen) ||
                                (firstSlice && pictureSeen);
        if (startsUnit) {
            groups.emplace_back();
            pictureSeen = false;
        }
        groups.back().push_back(u);
        if (slice) pictureSeen = true;
    }
    return groups;
}

// An H.264 clip from ffmpeg's test source through libx264, with parameter
// sets before every keyframe, as NAL units.
inline std::vector<Bytes> MakeH264Clip(const TempDir& dir, int width, int height, int frames) {
    const std::string out = dir.File("clip.h264");
    const int status = RunProgram(
        {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=25", "-frames:v",
         std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
         "-bf", "0", "-threads", "1", "-x264-params", "repeat-headers=1", "-pix_fmt", "yuv420p", "-f", "h264", out},
        dir.File("ffmpeg-make.out"), dir.File("ffmpeg-make.err"), 60000);
    if (status != 0) return {};
    return SplitAnnexB(ReadFile(out));
}

// Raw AAC access units (ADTS headers removed) of a sine tone.
inline std::vector<Bytes> MakeAacClip(const TempDir& dir, int sampleRate, int channels, double seconds) {
    const std::string out = dir.File("clip.aac");
    const int status = RunProgram(
        {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=" + std::to_string(sampleRate) + ":duration=" + std::to_string(seconds),
         "-ac", std::to_string(channels), "-c:a", "aac", "-b:a", "64k", "-f", "adts", out},
        dir.File("ffmpeg-aac.out"), dir.File("ffmpeg-aac.err"), 60000);
    if (status != 0) return {};
    const Bytes adts = ReadFile(out);
    std::vector<Bytes> units;
    size_t i = 0;
    while (i + 7 <= adts.size()) {
        if (adts[i] != 0xFF || (adts[i + 1] & 0xF0) != 0xF0) break;
        const bool noCrc = (adts[i + 1] & 0x01) != 0;
        const size_t length = (size_t(adts[i + 3] & 0x03) << 11) | (size_t(adts[i + 4]) << 3) | (adts[i + 5] >> 5);
        const size_t header = noCrc ? 7 : 9;
        if (length < header || i + length > adts.size()) break;
        units.emplace_back(adts.begin() + long(i + header), adts.begin() + long(i + length));
        i += length;
    }
    return units;
}

// Feeds a track from its own thread: each call of next() gives the frames of
// one step, fed with pts 0, then the thread sleeps stepMs.  Stops with the object.
class Feeder {
public:
    using Step = std::function<std::vector<Bytes>(size_t index)>;
    Feeder(IServerMediaSubsession* track, int stepMs, Step next)
        : mThread([this, track, stepMs, next] {
              for (size_t index = 0; !mStop.load(); ++index) {
                  const std::vector<Bytes> frames = next(index);
                  for (const Bytes& f : frames) {
                      track->AddFrame(const_cast<BYTE*>(f.data()), ULONG(f.size()), nullptr, 0, 0);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
              }
          }) {}
    ~Feeder() { Stop(); }
    void Stop() {
        mStop.store(true);
        if (mThread.joinable()) mThread.join();
    }

private:
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// Waits (timeoutMs at most) until pred holds.
inline bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tarpon_test
