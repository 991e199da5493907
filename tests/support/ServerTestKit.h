// Helpers shared by the server and publishing tests: a thread that feeds a
// track in real time.  It brings in the rest of the kit
// they use: the running manager (support/TestKit.h), child processes,
// scratch folders, test media and hand-driven RTSP connections.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <tarpon/Tarpon.h>

#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/Media.h"
#include "support/RtspConnection.h"
#include "support/TestKit.h"

namespace tarpon_test {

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

}  // namespace tarpon_test
