// The client tests' sessions, RTP sender and scripted RTSP server.
#include "ClientTestKit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "core/ComObject.h"
#include "receiving/MediaSubsessionImpl.h"
#include "support/Media.h"

namespace tarpon_test {

// A failed creation is recorded without ending the test, so the caller may get a null session and
// has to check it before use.
ComPtr<IMediaSession> MakeSession(IManager* manager, const std::string& sdp) {
    ComPtr<IMediaSession> session;
    Text text(sdp.c_str());
    EXPECT_EQ(manager->CreateMediaSession(text, session.Receive()), S_OK);
    return session;
}

ComPtr<IMediaSession> DescribeSession(IManager* manager, IClient* client, const std::string& url, std::string* sdp) {
    Text text(url.c_str());
    BSTR description = nullptr;
    EXPECT_EQ(client->Describe(text, &description), S_OK) << url;
    // Without a description sdp is left untouched and the session is null, which tells the caller
    // to stop.
    if (description == nullptr) return {};
    const std::string narrow = Narrow(description);
    SysFreeString(description);
    if (sdp != nullptr) *sdp = narrow;
    return MakeSession(manager, narrow);
}

Outcome LastResult(IClient* client) {
    ComPtr<IClientStatus> status;
    EXPECT_EQ(client->QueryInterface(IClientStatus::iid, status.ReceiveVoid()), S_OK);
    Outcome o;
    if (!status) return o;
    // Starts non-null, so that a GetLastResult that left it unwritten could not pass for one that
    // reported a null reason.
    BSTR reason = reinterpret_cast<BSTR>(0x1);
    EXPECT_EQ(status->GetLastResult(&o.outcome, &o.status, &reason), S_OK);
    o.reason = Narrow(reason);
    SysFreeString(reason);
    return o;
}

std::vector<ComPtr<IMediaSubsession>> Tracks(IMediaSession* session) {
    std::vector<ComPtr<IMediaSubsession>> tracks;
    ComPtr<IEnumMediaSubsessions> it;
    if (session == nullptr || session->EnumMediaSubsessions(it.Receive()) != S_OK) return tracks;
    // The bound keeps an enumerator that never reports its end from hanging the test; tracks after
    // the 64th would be left out.
    for (int i = 0; i < 64; ++i) {
        IMediaSubsession* track = nullptr;
        if (it->Next(1, &track, nullptr) != S_OK) break;
        // Next hands over a reference, and Attach takes it as it is, so the track is released
        // once, with the vector.
        tracks.push_back(ComPtr<IMediaSubsession>::Attach(track));
    }
    return tracks;
}

uint16_t ClientPort(IMediaSubsession* track) {
    // Written by initiation only, before the track was handed out.
    return tarpon::ImplementationOf<tarpon::CMediaSubsession>(track)->LibraryTrack()->clientPortNum();
}

// ---- UDP ----

UdpSender::UdpSender() : mSocket(socket(AF_INET, SOCK_DGRAM, 0)) {}
UdpSender::~UdpSender() { close(mSocket); }

void UdpSender::Send(uint16_t port, const std::vector<BYTE>& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // ASSERT_EQ returns from Send only; the calling test goes on after a failed send unless it
    // checks for the failure itself.
    ASSERT_EQ(sendto(mSocket, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        ssize_t(datagram.size()));
}

// ---- FakeRtspServer ----

const char FakeRtspServer::kClose[] = "\x01close";

std::string FakeRtspServer::Request::Header(const std::string& name) const {
    size_t pos = 0;
    // The search starts at the first line break, so the request line is never taken for a header.
    // Names match without regard to case and the first match wins. The colon test keeps a shorter
    // name from matching a longer one: "Content" does not find "Content-Length: 5".
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        if (strncasecmp(head.c_str() + pos, name.c_str(), name.size()) == 0 && head[pos + name.size()] == ':') {
            size_t start = pos + name.size() + 1;
            while (start < head.size() && head[start] == ' ') ++start;
            return head.substr(start, head.find("\r\n", start) - start);
        }
    }
    return "";
}

FakeRtspServer::FakeRtspServer(Handler handler) : mHandler(std::move(handler)) {
    // Listening starts before the thread does, because Serve polls mListen; Port and Url are
    // therefore valid once the constructor returns. Port 0 asks the system for a free one.
    mListen = ListenTcp(INADDR_LOOPBACK, 0, &mPort);
    EXPECT_GE(mListen, 0);
    mThread = std::thread([this] { Serve(); });
}

FakeRtspServer::~FakeRtspServer() {
    // Serve sees the flag at its next turn, at most one 20 ms poll later unless a handler is
    // running. The sockets are closed after the join, when no other thread uses them, so no lock
    // is needed.
    mStop = true;
    mThread.join();
    for (int fd : mConnections) close(fd);
    close(mListen);
}

std::string FakeRtspServer::Url(const std::string& path) const {
    return "rtsp://127.0.0.1:" + std::to_string(mPort) + "/" + path;
}

std::vector<FakeRtspServer::Request> FakeRtspServer::Requests() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mRequests;
}

void FakeRtspServer::CloseConnections() {
    // The server's thread does the closing, since the buffers kept per connection are local to
    // Serve. This waits up to 200 * 5 ms = 1 s for it to clear the flag. Called from a handler, it
    // would wait the full second, as that thread is the one it waits for.
    mCloseAll = true;
    for (int i = 0; i < 200 && mCloseAll; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::string FakeRtspServer::Reply(
    const Request& request, int code, const std::string& reason, const std::string& headers, const std::string& body) {
    std::string r = "RTSP/1.0 " + std::to_string(code) + " " + reason + "\r\nCSeq: " + request.Header("CSeq") + "\r\n";
    // The caller ends each of its header lines with \r\n; the empty line that closes the head is
    // added below.
    r += headers;
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

namespace {

// Decodes the complete base64 groups at the front of in (whitespace is
// skipped) and appends them to out; the rest may still be on its way.
void DecodeBase64(std::string& in, std::string& out) {
    size_t used = 0;
    size_t count = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\r' || in[i] == '\n' || in[i] == ' ') continue;
        // used marks the end of the last full group of four. For "QUJD\r\nRE" it stays 4: "ABC" is
        // appended to out, and "\r\nRE" remains in the buffer until two more characters come.
        if (++count % 4 == 0) used = i + 1;
    }
    out += Base64Decode(in.substr(0, used));
    in.erase(0, used);
}

}  // namespace

// Runs on mThread. The maps below are touched by this thread alone and need no lock; the members
// shared with the test's thread are used under mLock. In a tunnel, requests arrive as base64 on
// the POST connection and answers leave on the GET connection with the same cookie.
void FakeRtspServer::Serve() {
    std::map<int, std::string> pending;      // bytes read, per connection
    std::map<int, std::string> tunnelled;    // decoded RTSP of an HTTP POST, per connection
    std::map<int, std::string> postCookie;   // the POST connections of tunnels
    std::map<std::string, int> getByCookie;  // where a tunnel's answers go
    // Called with mLock held.
    auto forget = [&](int fd) {
        // The system may give this number to the next accepted connection, so its entries have to
        // go as well: a leftover postCookie would make a new connection look like the POST side of
        // a tunnel.
        close(fd);
        mPostConnections.erase(fd);
        pending.erase(fd);
        tunnelled.erase(fd);
        postCookie.erase(fd);
        for (auto it = getByCookie.begin(); it != getByCookie.end(); ++it) {
            if (it->second == fd) {
                getByCookie.erase(it);
                break;
            }
        }
        for (auto it = mConnections.begin(); it != mConnections.end(); ++it) {
            if (*it == fd) {
                mConnections.erase(it);
                break;
            }
        }
    };
    // Handles the complete requests at the front of in; answers go to
    // replyFd.  False when the connection is to be closed.
    auto handle = [&](int fd, std::string& in, int replyFd) {
        // One read may bring several requests or just part of one. Returning true with bytes left
        // in the buffer means waiting for more.
        while (true) {
            // Interleaved packets from the client (RTCP receiver reports).
            if (!in.empty() && in[0] == '$') {
                if (in.size() < 4) return true;
                // The length is big-endian: bytes 0x01 0x02 give 258, so 262 bytes are dropped
                // with the prefix. The BYTE casts keep values from 0x80 up from being
                // sign-extended.
                const size_t len = (size_t(BYTE(in[2])) << 8) | BYTE(in[3]);
                if (in.size() < 4 + len) return true;
                in.erase(0, 4 + len);
                continue;
            }
            const size_t end = in.find("\r\n\r\n");
            if (end == std::string::npos) return true;
            Request request;
            // Keeps the \r\n of the last header line, which Header needs to find the end of that
            // value.
            request.head = in.substr(0, end + 2);
            const size_t sp1 = request.head.find(' ');
            const size_t sp2 = request.head.find(' ', sp1 + 1);
            request.method = request.head.substr(0, sp1);
            request.url = request.head.substr(sp1 + 1, sp2 - sp1 - 1);
            const std::string cookie = request.Header("x-sessioncookie");
            if (mTunnel && !cookie.empty() && (request.method == "GET" || request.method == "POST")) {
                // Only the head is removed: what follows a POST's head is already base64 and stays
                // for Serve to decode.
                in.erase(0, end + 4);
                {
                    std::lock_guard<std::mutex> lock(mLock);
                    mRequests.push_back(request);
                }
                if (request.method == "GET") {
                    getByCookie[cookie] = fd;
                    const std::string ok =
                        "HTTP/1.0 200 OK\r\nCache-Control: no-store\r\nPragma: no-cache\r\n"
                        "Content-Type: application/x-rtsp-tunnelled\r\n\r\n";
                    std::lock_guard<std::mutex> lock(mLock);
                    (void)!send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
                } else {
                    // The rest of this connection is base64-encoded RTSP.
                    postCookie[fd] = cookie;
                    tunnelled[fd];
                    std::lock_guard<std::mutex> lock(mLock);
                    // Tells SendInterleaved to leave this connection out.
                    mPostConnections.insert(fd);
                }
                return true;
            }
            // A missing Content-Length reads as "", which atoi turns into 0: no body.
            const size_t length = size_t(std::atoi(request.Header("Content-Length").c_str()));
            // Nothing has been consumed yet, so the same head is parsed again when the rest of the
            // body arrives.
            if (in.size() < end + 4 + length) return true;
            request.body = in.substr(end + 4, length);
            in.erase(0, end + 4 + length);
            {
                std::lock_guard<std::mutex> lock(mLock);
                // Recorded before the handler runs, so a test that has received the answer finds
                // its request in Requests.
                mRequests.push_back(request);
            }
            // mLock is not held here, so a handler may call Requests or SendInterleaved.
            const std::string answer = mHandler(request);
            if (answer == kClose) return false;
            std::lock_guard<std::mutex> lock(mLock);
            // MSG_NOSIGNAL turns a write to a closed connection into an ignored error instead of a
            // SIGPIPE that would end the test program.
            if (!answer.empty()) (void)!send(replyFd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
    };

    while (!mStop) {
        if (mCloseAll) {
            std::lock_guard<std::mutex> lock(mLock);
            // Loops over a copy, because forget erases from mConnections.
            for (int fd : std::vector<int>(mConnections)) forget(fd);
            // Cleared last, as this is what CloseConnections waits for.
            mCloseAll = false;
        }
        std::vector<pollfd> fds{{mListen, POLLIN, 0}};
        {
            std::lock_guard<std::mutex> lock(mLock);
            for (int fd : mConnections) fds.push_back({fd, POLLIN, 0});
        }
        // The timeout bounds how long mStop and mCloseAll can go unnoticed on an idle server.
        if (poll(fds.data(), fds.size(), 20) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            const int fd = accept(mListen, nullptr, nullptr);
            if (fd >= 0) {
                std::lock_guard<std::mutex> lock(mLock);
                mConnections.push_back(fd);
            }
        }
        // Index 0 is the listening socket. Accepting comes before this loop, so a number closed in
        // here cannot be reused within the same turn.
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const int fd = fds[i].fd;
            char chunk[4096];
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            bool keep = n > 0;
            if (keep) {
                pending[fd].append(chunk, size_t(n));
                if (postCookie.count(fd) == 0) keep = handle(fd, pending[fd], fd);
                // Not an else: the call above may just have made this a POST connection, with its
                // first base64 bytes in the same read.
                if (keep && postCookie.count(fd) != 0) {
                    DecodeBase64(pending[fd], tunnelled[fd]);
                    auto get = getByCookie.find(postCookie[fd]);
                    // While no GET with this cookie is known, the decoded requests stay in
                    // tunnelled and are tried again at the next read.
                    if (get != getByCookie.end()) keep = handle(fd, tunnelled[fd], get->second);
                }
            } else if (postCookie.count(fd) != 0) {
                // The client may close a tunnel's POST side; its GET side stays.
                keep = false;
            }
            if (!keep) {
                std::lock_guard<std::mutex> lock(mLock);
                forget(fd);
            }
        }
    }
}

void FakeRtspServer::SendInterleaved(uint8_t channel, const std::vector<BYTE>& payload) {
    // The length goes high byte first: 300 bytes give 0x01 0x2C. Two bytes hold at most 65535, so
    // a payload must not be longer.
    std::vector<BYTE> frame{'$', channel, BYTE(payload.size() >> 8), BYTE(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    // Held across the sends, so that a packet cannot land in the middle of an answer from the
    // server's thread.
    std::lock_guard<std::mutex> lock(mLock);
    for (int fd : mConnections) {
        if (mPostConnections.count(fd) == 0) (void)!send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
}

void AnswersByMethod::Set(const std::string& method, Answer answer) {
    std::lock_guard<std::mutex> lock(mLock);
    mAnswers[method] = std::move(answer);
}

std::string AnswersByMethod::operator()(const FakeRtspServer::Request& request) {
    {
        std::lock_guard<std::mutex> lock(mLock);
        auto it = mAnswers.find(request.method);
        // The answer runs with mLock held and the mutex is not recursive, so an answer must not
        // call Set on this object. The fallback below runs after the lock is released.
        if (it != mAnswers.end()) return it->second(request);
    }
    return mFallback(request);
}

// The extra lines go in front of the m= line, which makes them apply to the session and not to the
// track; each has to end with \r\n.
std::string AudioSdp(const std::string& extraSessionLines) {
    return "v=0\r\n"
           "o=- 1 1 IN IP4 127.0.0.1\r\n"
           "s=Tarpon test\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "t=0 0\r\n" +
           extraSessionLines +
           "m=audio 0 RTP/AVP 97\r\n"
           "a=rtpmap:97 L16/8000/1\r\n"
           "a=control:track1\r\n";
}

}  // namespace tarpon_test
