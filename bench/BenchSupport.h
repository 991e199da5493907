// What the bench programs share: a small option parser, latency summaries
// and a quiet diagnostic sink.  The manager they measure is the test kit's
// (support/RunningManager.h).
//
// Header-only, because every bench/*.cpp is built as a program of its own.
// Everything here runs on the program's main thread unless a comment says
// otherwise.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tarpon/Tarpon.h>

#include "support/RunningManager.h"

namespace tarpon_bench {

using Clock = std::chrono::steady_clock;

inline double NanosecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::nano>(to - from).count();
}

// Reads "--name value" and "--name=value" options holding positive whole
// numbers, and --help.  Anything else is an error that names the option.
class Options {
public:
    struct Entry {
        const char* name;  // without the leading dashes
        long* value;
        const char* help;
    };

    Options(const char* program, const char* summary, std::vector<Entry> entries)
        : mProgram(program), mSummary(summary), mEntries(std::move(entries)) {}

    // Parses, or exits the program: with 0 after --help, with 2 and a
    // message for a bad command line.
    void ParseOrExit(int argc, char** argv) {
        int exitCode = 0;
        if (!Parse(argc, argv, &exitCode)) std::exit(exitCode);
    }

    // Returns false when the program should exit; exitCode then says how.
    bool Parse(int argc, char** argv, int* exitCode) {
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            if (arg == "-h" || arg == "--help") {
                PrintUsage(stdout);
                *exitCode = 0;
                return false;
            }
            std::string name = arg.rfind("--", 0) == 0 ? arg.substr(2) : std::string();
            std::string text;
            bool haveText = false;
            const size_t eq = name.find('=');
            if (eq != std::string::npos) {
                text = name.substr(eq + 1);
                name.resize(eq);
                haveText = true;
            }
            Entry* entry = Find(name);
            if (entry == nullptr) {
                std::fprintf(stderr, "%s: unknown option '%s'; see --help\n", mProgram, arg.c_str());
                *exitCode = 2;
                return false;
            }
            if (!haveText) {
                if (i + 1 >= argc) {
                    std::fprintf(stderr, "%s: --%s needs a value; see --help\n", mProgram, entry->name);
                    *exitCode = 2;
                    return false;
                }
                text = argv[++i];
            }
            char* end = nullptr;
            errno = 0;
            const long v = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || errno != 0 || v <= 0) {
                std::fprintf(stderr, "%s: --%s takes a whole number greater than 0, not '%s'\n", mProgram, entry->name,
                    text.c_str());
                *exitCode = 2;
                return false;
            }
            *entry->value = v;
        }
        return true;
    }

    void PrintUsage(FILE* out) const {
        std::fprintf(out, "Usage: %s [options]\n\n%s\n\nOptions:\n", mProgram, mSummary);
        for (const Entry& s : mEntries) {
            std::fprintf(out, "  --%-16s %s (default %ld)\n", s.name, s.help, *s.value);
        }
        std::fprintf(out, "  --%-16s show this text\n", "help");
    }

private:
    Entry* Find(const std::string& name) {
        for (Entry& s : mEntries) {
            if (name == s.name) return &s;
        }
        return nullptr;
    }

    const char* mProgram;
    const char* mSummary;
    std::vector<Entry> mEntries;
};

// Median and tail of a set of latency samples, in microseconds.  The
// percentiles are nearest-rank, so each is one of the measured samples.
struct Summary {
    size_t count = 0;
    double medianUs = 0, p99Us = 0, meanUs = 0, minUs = 0, maxUs = 0;
};

inline double NearestRank(const std::vector<double>& sorted, double fraction) {
    size_t rank = static_cast<size_t>(fraction * static_cast<double>(sorted.size()) + 0.999999);
    rank = std::clamp<size_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
}

inline Summary Summarize(std::vector<double> nanoseconds) {
    Summary s;
    if (nanoseconds.empty()) return s;
    std::sort(nanoseconds.begin(), nanoseconds.end());
    double total = 0;
    for (double v : nanoseconds) total += v;
    s.count = nanoseconds.size();
    s.medianUs = NearestRank(nanoseconds, 0.50) / 1000.0;
    s.p99Us = NearestRank(nanoseconds, 0.99) / 1000.0;
    s.meanUs = total / static_cast<double>(s.count) / 1000.0;
    s.minUs = nanoseconds.front() / 1000.0;
    s.maxUs = nanoseconds.back() / 1000.0;
    return s;
}

// The user and system CPU seconds a /proc stat file (a process's or a
// thread's) counts; 0 when it cannot be read.
inline double StatCpuSeconds(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return 0;
    char text[2048] = {0};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = 0;
    unsigned long utime = 0, stime = 0;
    const char* p = std::strrchr(text, ')');
    if (p == nullptr || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return 0;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// One line about the machine, so that figures from different runs can be
// told apart: other work on the machine moves them.
inline void PrintMachineLine(const char* program) {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) < 0) load[0] = -1;
    std::printf("%s: %ld CPUs online, load average %.2f\n", program, sysconf(_SC_NPROCESSORS_ONLN), load[0]);
}

// Installs a sink that drops the module's diagnostic lines but counts them,
// so a bench can check that each call it timed did what it expects without
// timing a write to standard error.  The sink is called on the loop thread.
class QuietDebugSink {
public:
    QuietDebugSink() { TarponSetDebugSink(&QuietDebugSink::Drop, this); }
    ~QuietDebugSink() { TarponSetDebugSink(nullptr, nullptr); }
    QuietDebugSink(const QuietDebugSink&) = delete;
    QuietDebugSink& operator=(const QuietDebugSink&) = delete;

    unsigned long Lines() const { return mLines.load(std::memory_order_relaxed); }

private:
    static void Drop(void* context, const char*) {
        static_cast<QuietDebugSink*>(context)->mLines.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<unsigned long> mLines{0};
};

// The frame number inside a frame: four bytes after the NAL header, seven
// bits each with the top bit set, so the number never forms a start code
// that a packetiser would split at.
inline void PutFrameNumber(uint8_t* at, uint32_t n) {
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(0x80 | ((n >> (7 * (3 - i))) & 0x7F));
}

inline uint32_t GetFrameNumber(const uint8_t* at) {
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 7) | (at[i] & 0x7F);
    return n;
}

}  // namespace tarpon_bench
