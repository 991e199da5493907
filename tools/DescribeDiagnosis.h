// DescribeDiagnosis: after the module's DESCRIBE has failed, finds out why
// with one connection of its own, so that tarpon-play can say what went
// wrong (no server, no such stream, credentials wanted or refused).  Main
// thread; each network step is limited to a few seconds.
#pragma once

#include <string>

#include "PlayOptions.h"

namespace tarpon_play {

// A sentence that says what went wrong and what to do.
std::string DiagnoseDescribeFailure(const PlayOptions& options);

}  // namespace tarpon_play
