// The scan for the viewer's user name in a digest Authorization header.
#include <gtest/gtest.h>

#include <string>

#include "server/AuthorizationParser.h"

namespace {

// One row of the table. When found is false the expected userName is not compared, so such rows
// leave it empty.
struct Case {
    const char* name;
    std::string request;
    // Tells whether a Digest header was recognised, not whether a name was read: several rows
    // expect true together with an empty userName.
    bool found;
    std::string userName;
};

// Ends after a complete CSeq line but without the blank line that closes a request, so each row
// can append its own header and choose how the text ends.
const std::string kSetup = "SETUP rtsp://127.0.0.1:8554/live/track1 RTSP/1.0\r\nCSeq: 4\r\n";

}  // namespace

TEST(AuthorizationParser, FindsTheUserNameAsViewersSendIt) {
    const Case cases[] = {
        {"no header", kSetup + "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n", false, ""},
        {"ffmpeg order",
            kSetup + "Authorization: Digest username=\"alice\", realm=\"Tarpon\", nonce=\"abc\", "
                     "uri=\"rtsp://127.0.0.1:8554/live\", response=\"0123456789abcdef\"\r\n\r\n",
            true, "alice"},
        {"realm, username, nonce",
            kSetup + "Authorization: Digest realm=\"LIVE555 Streaming Media\", username=\"bob\", nonce=\"n\"\r\n\r\n",
            true, "bob"},
        {"lower-case header and scheme", kSetup + "authorization: digest username=\"carol\"\r\n\r\n", true, "carol"},
        {"Proxy-Authorization matches too", kSetup + "Proxy-Authorization: Digest username=\"dave\"\r\n\r\n", true,
            "dave"},
        {"UserName is another parameter", kSetup + "Authorization: Digest UserName=\"erin\"\r\n\r\n", true, ""},
        // The unquoted value throws the scan off: it resumes at "5" and reads
        // "5, username" as one name.
        {"unquoted algorithm before username",
            kSetup + "Authorization: Digest algorithm=MD5, username=\"frank\"\r\n\r\n", true, ""},
        {"a later username overrides", kSetup + "Authorization: Digest username=\"a\", username=\"b\"\r\n\r\n", true,
            "b"},
        {"empty value", kSetup + "Authorization: Digest username=\"\", realm=\"r\"\r\n\r\n", true, ""},
        {"basic scheme is not digest", kSetup + "Authorization: Basic YWxpY2U6c2VjcmV0\r\n\r\n", false, ""},
        {"header without parameters", kSetup + "Authorization: Digest \r\n\r\n", true, ""},
        {"header at the very end", "Authorization: Digest ", true, ""},
        {"blanks before the first parameter", kSetup + "Authorization: Digest    username=\"gina\"\r\n", true, "gina"},
        // Parameters run to the end of the request, past the line's end, as
        // long as no line end stops the loop between parameters.
        {"parameters stop at a line end", kSetup + "Authorization: Digest realm=\"r\"\r\nusername=\"x\"\r\n", true, ""},
        {"value without closing quote at the end", kSetup + "Authorization: Digest username=\"hank", true, ""},
        {"name running to the end", kSetup + "Authorization: Digest username", true, ""},
        {"equals sign first", kSetup + "Authorization: Digest =\"x\", username=\"ivy\"\r\n", true, ""},
        {"header name split over the end", "Authorization: Diges", false, ""},
        {"empty text", "", false, ""},
    };
    for (const Case& c : cases) {
        // A value no row expects as a name, which tells a parser that cleared the string from one
        // that never touched it.
        std::string user = "unchanged";
        const bool found = tarpon::ParseAuthorizationUserName(c.request.c_str(), &user);
        EXPECT_EQ(found, c.found) << c.name;
        if (c.found) {
            // Once the header is found the string must be overwritten even if no name follows: the
            // "UserName" row expects "", not "unchanged".
            EXPECT_EQ(user, c.userName) << c.name;
        } else {
            EXPECT_EQ(user, "unchanged") << c.name;
        }
    }
}

// Offers every prefix of one header, from 0 to all 36 characters, while the rest stays readable
// behind it, so a read past the length would show up as a result that comes too early.
TEST(AuthorizationParser, NeverReadsPastTheGivenLength) {
    // The text continues in memory beyond the length given; nothing of it
    // may be used.
    const std::string full = "Authorization: Digest username=\"joe\"";
    for (size_t cut = 0; cut <= full.size(); ++cut) {
        // Fresh for each cut, so that a name from one pass cannot show up in the next.
        std::string user;
        const bool found = tarpon::ParseAuthorizationUserName(full.data(), cut, &user);
        // "Authorization: Digest " is 22 characters with its trailing blank; at 21 the blank is
        // missing and the header does not count yet.
        EXPECT_EQ(found, cut >= 22) << cut;
        // At 35 only the closing quote is missing, and the name must still be empty; 36 completes
        // it.
        EXPECT_EQ(user, cut == full.size() ? "joe" : "") << cut;
    }
    std::string user;
    // A null request counts as one without the header.
    EXPECT_FALSE(tarpon::ParseAuthorizationUserName(nullptr, &user));
}
