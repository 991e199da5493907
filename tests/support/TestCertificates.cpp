// Throw-away certificate authorities and server certificates for the TLS tests.
#include "support/TestCertificates.h"
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/ChildProcess.h"

namespace tarpon_test {

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    // Streaming from a file that is empty or did not open adds nothing, which leaves the result at
    // "".
    all << in.rdbuf();
    return all.str();
}

TestCertificates MakeTestCertificates(
    const TempDir& dir, const std::string& folder, const std::vector<std::string>& names, bool expired) {
    const std::string out = dir.File(folder);
    std::vector<std::string> argv{
        "/bin/bash", std::string(TARPON_SOURCE_DIR) + "/scripts/make-test-certs.sh", "--out", out};
    // With no names given, no --name option is passed and the script's own default applies.
    for (const std::string& n : names) {
        argv.push_back("--name");
        argv.push_back(n);
    }
    if (expired) argv.push_back("--expired");
    std::string err;
    EXPECT_EQ(RunProgram(argv, std::chrono::seconds(60), nullptr, &err), 0) << err;
    TestCertificates c;
    // These names must match what the script writes into its output folder.
    c.ca = out + "/ca.pem";
    c.cert = out + "/server.pem";
    c.key = out + "/server.key";
    c.chain = out + "/chain.pem";
    c.caText = FileText(c.ca);
    c.certText = FileText(c.cert);
    c.keyText = FileText(c.key);
    // Empty text means a file was missing or blank. The check does not stop the caller, which
    // still receives the struct, and it does not cover the chain file.
    EXPECT_FALSE(c.caText.empty() || c.certText.empty() || c.keyText.empty()) << err;
    return c;
}

}  // namespace tarpon_test
