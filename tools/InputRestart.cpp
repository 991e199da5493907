// InputRestart: a looping input opened again, with a few seconds of retries.
#include "InputRestart.h"

#include "RealTimePacer.h"

namespace tarpon_tools {
namespace {

constexpr int kAttempts = 20;
constexpr int64_t kRetryUs = 250000;

}  // namespace

Restart RestartInput(
    MediaInput& input, const volatile sig_atomic_t* stop, void (*warn)(const std::string&), std::string& message) {
    // Taken before Open, which closes the old context. The input must therefore have been opened
    // successfully before this call.
    const unsigned streams = input.Format()->nb_streams;
    std::string error;
    bool opened = false;
    // The waits add up to 20 times 250 ms, about five seconds, besides the time the opens take.
    for (int attempt = 0; attempt < kAttempts && *stop == 0; ++attempt) {
        opened = input.Open(error);
        if (opened) break;
        if (attempt == 0 && warn != nullptr)
            warn("starting " + input.DisplayName() + " again failed: " + error + "; trying again");
        RealTimePacer::SleepFor(kRetryUs, stop);
    }
    if (!opened) {
        // Tested before the failure is reported, because a set stop flag can itself have made the
        // open fail; message stays untouched then.
        if (*stop != 0) return Restart::kStopped;
        message = "starting " + input.DisplayName() + " again failed: " + error;
        return Restart::kFailed;
    }
    if (input.Format()->nb_streams != streams) {
        message = input.DisplayName() + " changed while being served; stopping";
        return Restart::kFailed;
    }
    return Restart::kStarted;
}

}  // namespace tarpon_tools
