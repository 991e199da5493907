// TarponFormatError: words for every code the module returns, cut and
// terminated as the other text functions of the module are.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include <tarpon/Tarpon.h>

namespace {

// Turns a code into its text and checks on the way that the returned length is the text's own,
// without the terminator. The function returns the full length even when it cuts, so a text of 512
// bytes or more would fail here instead of being compared in part.
std::string Words(HRESULT hr) {
    char text[512];
    const UINT n = TarponFormatError(hr, text, sizeof text);
    EXPECT_EQ(n, std::string(text).size());
    return text;
}

// One expectation of the table below; name only labels a failure, since several codes could
// otherwise be told apart only by number.
struct NamedCode {
    const char* name;
    HRESULT hr;
    const char* words;  // a part of the text a user must read
};

// Every code Tarpon.h lists, and the standard ones the module returns.
const NamedCode kCodes[] = {
    {"TARPON_E_NOT_RUNNING", TARPON_E_NOT_RUNNING, "not running"},
    {"TARPON_E_CLIENT_BUSY", TARPON_E_CLIENT_BUSY, "another request"},
    {"TARPON_E_SEND_ROUTINES_NOT_BOUND", TARPON_E_SEND_ROUTINES_NOT_BOUND, "link the host with the module alone"},
    {"TARPON_E_RTSP_STATUS", TARPON_E_RTSP_STATUS, "refused the request"},
    {"TARPON_E_CONNECTION_REFUSED", TARPON_E_CONNECTION_REFUSED, "connection was refused"},
    {"TARPON_E_HOST_NOT_FOUND", TARPON_E_HOST_NOT_FOUND, "host name"},
    {"TARPON_E_CONNECTION_RESET", TARPON_E_CONNECTION_RESET, "closed the connection"},
    {"TARPON_E_TIMEOUT", TARPON_E_TIMEOUT, "did not answer"},
    {"TARPON_E_CANCELLED", TARPON_E_CANCELLED, "cancelled"},
    {"TARPON_E_MALFORMED_URL", TARPON_E_MALFORMED_URL, "not a URL"},
    {"TARPON_E_NOT_RTSP", TARPON_E_NOT_RTSP, "not an rtsp:// URL"},
    {"TARPON_E_ADDRESS_IN_USE", TARPON_E_ADDRESS_IN_USE, "already in use"},
    {"TARPON_E_PORT_ACCESS_DENIED", TARPON_E_PORT_ACCESS_DENIED, "below 1024"},
    {"E_INVALIDARG", E_INVALIDARG, "argument"},
    {"E_POINTER", E_POINTER, "pointer"},
    {"E_OUTOFMEMORY", E_OUTOFMEMORY, "out of memory"},
    {"E_FAIL", E_FAIL, "unexpected failure"},
    {"E_NOINTERFACE", E_NOINTERFACE, "interface"},
    {"CLASS_E_CLASSNOTAVAILABLE", CLASS_E_CLASSNOTAVAILABLE, "no class"},
    {"REGDB_E_CLASSNOTREG", REGDB_E_CLASSNOTREG, "no class"},
    {"S_OK", S_OK, "no error"},
    {"S_FALSE", S_FALSE, "GetLastResult"},
};

}  // namespace

TEST(ErrorText, EveryCodeOfTheModuleHasItsOwnWords) {
    std::set<std::string> seen;
    for (const NamedCode& code : kCodes) {
        const std::string text = Words(code.hr);
        EXPECT_NE(text.find(code.words), std::string::npos) << code.name << ": " << text;
        // The fallback for unknown codes is a hexadecimal number, so "0x" in a text means the code
        // has no words of its own.
        EXPECT_EQ(text.find("0x"), std::string::npos) << code.name << " reads as a bare number: " << text;
        EXPECT_NE(text.back(), '.') << code.name;
        EXPECT_EQ(text.find('\n'), std::string::npos) << code.name;
        // This code and CLASS_E_CLASSNOTAVAILABLE may read the same, as both rows expect "no
        // class". Every other text must be new to the set, or the insertion reports a duplicate.
        if (code.hr != REGDB_E_CLASSNOTREG) {
            EXPECT_TRUE(seen.insert(text).second) << code.name << ": " << text;
        }
    }
}

TEST(ErrorText, SystemErrorsAndUnknownCodesStillSaySomething) {
    // An errno value wrapped as a Win32 code gets a prefix and the C library's message for it,
    // here in English.
    EXPECT_EQ(Words(HRESULT_FROM_WIN32(ENETUNREACH)), "system error: Network is unreachable");
    EXPECT_EQ(Words(HRESULT_FROM_WIN32(EACCES)), "system error: Permission denied");
    // A code outside the table falls back to its eight hexadecimal digits.
    EXPECT_EQ(Words(HRESULT(0x80041234)), "error 0x80041234");
}

TEST(ErrorText, TextIsCutAndTerminatedLikeTheOtherTextFunctions) {
    const std::string whole = Words(TARPON_E_ADDRESS_IN_USE);
    // A null buffer of size 0 only asks for the length.
    EXPECT_EQ(TarponFormatError(TARPON_E_ADDRESS_IN_USE, nullptr, 0), whole.size());
    // Nine bytes hold eight characters and the terminator. The fill of 'x' makes sure that the
    // zero ending the text was written by the call.
    char small[9];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(TarponFormatError(TARPON_E_ADDRESS_IN_USE, small, sizeof small), whole.size());
    EXPECT_EQ(std::string(small), whole.substr(0, 8));
    // With room for one byte, only the terminator fits.
    char one[1] = {'x'};
    EXPECT_EQ(TarponFormatError(TARPON_E_ADDRESS_IN_USE, one, 1), whole.size());
    EXPECT_EQ(one[0], '\0');
}

TEST(ErrorText, TheVersionsAreThoseOfTheBuild) {
    const char* module = nullptr;
    const char* live555 = nullptr;
    TarponGetVersion(&module, &live555);
    ASSERT_NE(module, nullptr);
    ASSERT_NE(live555, nullptr);
    EXPECT_STREQ(module, TARPON_TEST_VERSION);
    EXPECT_EQ(std::string(live555).size(), 10u) << live555;  // YYYY.MM.DD
    // Either out-pointer may be left out; this call passes by returning.
    TarponGetVersion(nullptr, nullptr);
}
