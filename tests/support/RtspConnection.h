// RtspConnection: one RTSP connection to a server on 127.0.0.1, driven by
// hand, for tests that must send what no player would (hostile headers, a
// viewer that stops reading), or see the answers as they stand.  Also the
// one-request helpers RtspRequest and Describe built on it.
//
// Made and used by one test thread; every read is bounded in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tarpon_test {

class RtspConnection {
public:
    // Connects at once; Connected says whether it did.  stream names the
    // path Url builds on.
    explicit RtspConnection(uint16_t port, const std::string& stream = "live");
    // The same over family's loopback (AF_INET6: ::1).
    RtspConnection(uint16_t port, int family, const std::string& stream = "live");
    ~RtspConnection() { Close(); }
    RtspConnection(const RtspConnection&) = delete;
    RtspConnection& operator=(const RtspConnection&) = delete;

    void Close();
    bool Connected() const { return mConnected; }
    int Socket() const { return mSocket; }
    std::string Url(const std::string& suffix = "") const;

    // Sends method url with the next CSeq, the session (once kept), the given
    // extra header lines and body; returns the whole answer (head and body),
    // interleaved frames ahead of it skipped, or what came within five seconds.
    std::string Request(const std::string& method, const std::string& url, const std::string& headers = "",
        const std::string& body = "");
    // Sends text as it stands and reads the answer as Request does.
    std::string Send(const std::string& text);
    int CSeq() const { return mCSeq; }

    // Takes the session id from a SETUP answer.
    void KeepSession(const std::string& answer);
    // Every later answer's session id is kept without asking.
    void KeepSessions() { mKeepSessions = true; }
    void SetSession(const std::string& s) { mSession = s; }
    const std::string& Session() const { return mSession; }

    // The track URLs of a DESCRIBE answer (its a=control lines) for url.
    static std::vector<std::string> TrackUrls(const std::string& answer, const std::string& url);
    // DESCRIBE url and the track URLs of the answer.
    std::vector<std::string> Tracks(const std::string& url) {
        return TrackUrls(Request("DESCRIBE", url, "Accept: application/sdp\r\n"), url);
    }

    // The bytes that arrive within the time (interleaved media, once playing).
    size_t Drain(std::chrono::milliseconds time);
    // Whether the server ended this connection without a word.
    bool ClosedByServer(std::chrono::milliseconds timeout);

private:
    std::string ReadAnswer();

    uint16_t mPort;
    std::string mStream;
    int mSocket = -1;
    bool mConnected = false;
    int mCSeq = 1;
    bool mKeepSessions = false;
    std::string mSession;
};

// Whether the server ended the connection s (end of stream within timeout)
// without sending anything.
bool ClosedByServer(int s, std::chrono::milliseconds timeout);

struct RtspAnswer {
    int status = 0;  // 0 when no answer came
    std::string headers;
    std::string body;
};

// Sends one request on a new connection and reads the answer (5 s at most).
RtspAnswer RtspRequest(uint16_t port, const std::string& request);
RtspAnswer Describe(uint16_t port, const std::string& stream);

// The lines of an SDP text that start with prefix.
std::vector<std::string> SdpLines(const std::string& sdp, const std::string& prefix);

}  // namespace tarpon_test
