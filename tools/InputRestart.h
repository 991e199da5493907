// InputRestart: starts tarpon-serve's input again from its beginning when it
// ends under --loop.  Descriptors taken by a burst of connections come back
// as those close, so a failed open is tried again for a few seconds before
// the tool gives up.
//
// Called on the main thread of tarpon-serve, which reads the input.
#pragma once

#include <csignal>
#include <string>

#include "MediaInput.h"

namespace tarpon_tools {

enum class Restart {
    kStarted,  // the input reads from its beginning again
    kStopped,  // the stop flag was set meanwhile: end quietly
    kFailed,   // message says why, for the user
};

// Opens input (borrowed) again and checks that it still has the streams it
// had.  stop is set by a signal handler.  warn (may be null) gets a line for
// the user when the first attempt fails and more follow.
Restart RestartInput(
    MediaInput& input, const volatile sig_atomic_t* stop, void (*warn)(const std::string&), std::string& message);

}  // namespace tarpon_tools
