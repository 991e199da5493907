// Throw-away TLS certificates for the tests that speak rtsps://, made with
// scripts/make-test-certs.sh (Debian's openssl) into a test's own folder.
#pragma once

#include <string>
#include <vector>

#include "support/Files.h"

namespace tarpon_test {

struct TestCertificates {
    std::string ca;      // the authority's certificate (PEM)
    std::string cert;    // the server's certificate, signed by it
    std::string key;     // the server's private key
    std::string chain;   // cert, then ca
    std::string caText;  // ca's contents
    std::string certText;
    std::string keyText;
};

// A new authority and a server certificate for names (default: localhost,
// 127.0.0.1, ::1), in dir/folder; expired: one whose validity ended in 2020.
// Failures are test failures.
TestCertificates MakeTestCertificates(
    const TempDir& dir, const std::string& folder, const std::vector<std::string>& names = {}, bool expired = false);

// The whole of a file ("" when it cannot be read).
std::string FileText(const std::string& path);

}  // namespace tarpon_test
