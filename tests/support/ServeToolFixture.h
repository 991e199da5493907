// ServeToolFixture: the gtest fixture of the tests that run tools/tarpon-serve
// as a child process: a scratch folder, a free loopback port, media made there
// by Debian's ffmpeg, and the tool started on that port.  The tool is killed
// (by pid) at the end of each test.  Used from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Files.h"

namespace tarpon_test {

class ServeToolFixture : public ::testing::Test {
protected:
    static const std::string kTool;  // the built tarpon-serve

    void SetUp() override;
    void TearDown() override { mServer.Kill(); }

    // Makes a media file in the test's folder with ffmpeg's arguments and
    // returns its path; a failure of ffmpeg fails the test.
    std::string MakeMedia(const std::string& name, const std::vector<std::string>& ffmpegArgs);

    // Starts the tool on the test's port and returns the first URL it
    // prints; fails the test if it prints none within a bounded time.
    std::string StartServer(std::vector<std::string> args, const std::string& stdinPath = "") {
        return StartServer(mServer, std::move(args), stdinPath);
    }
    std::string StartServer(ChildProcess& server, std::vector<std::string> args, const std::string& stdinPath = "");

    TempDir mTemp;
    std::string mDir;  // mTemp's path
    uint16_t mPort = 0;
    ChildProcess mServer;
};

}  // namespace tarpon_test
