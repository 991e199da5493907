// The fixture of the tests that run tarpon-serve as a child process.
#include "ServeToolFixture.h"

#include <chrono>
#include <optional>

#include "support/Basics.h"

namespace tarpon_test {

const std::string ServeToolFixture::kTool = std::string(TARPON_BINARY_DIR) + "/tools/tarpon-serve";

void ServeToolFixture::SetUp() {
    mDir = mTemp.Path();
    // A failed ASSERT returns from SetUp at once, and gtest then does not run the test body, so no
    // test works without a folder or a port.
    ASSERT_FALSE(mDir.empty());
    mPort = FreePort();
    ASSERT_NE(mPort, 0);
}

std::string ServeToolFixture::MakeMedia(const std::string& name, const std::vector<std::string>& ffmpegArgs) {
    const std::string path = mDir + "/" + name;
    // -nostdin keeps ffmpeg from reading the test program's own input, and -y lets it replace a
    // file of the same name without asking.
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), ffmpegArgs.begin(), ffmpegArgs.end());
    argv.push_back(path);
    std::string err;
    // EXPECT marks the test as failed but goes on, so the path is returned even when ffmpeg made
    // no file.
    EXPECT_EQ(RunProgram(argv, std::chrono::seconds(60), nullptr, &err), 0) << err;
    return path;
}

std::string ServeToolFixture::StartServer(
    ChildProcess& server, std::vector<std::string> args, const std::string& stdinPath) {
    std::vector<std::string> argv{kTool, "--port", std::to_string(mPort)};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramOptions options;
    options.stdinPath = stdinPath;
    EXPECT_TRUE(server.Start(argv, options));
    // The wait ends after 20 seconds; without a line the test is marked as failed and the caller
    // gets "".
    std::optional<std::string> url = server.ReadLine(std::chrono::seconds(20));
    EXPECT_TRUE(url.has_value()) << "tarpon-serve printed no URL; its stderr:\n" << server.Stderr();
    return url.value_or("");
}

}  // namespace tarpon_test
