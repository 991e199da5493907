// A hand-driven RTSP connection over loopback TCP for the tests.
#include "RtspConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "support/Basics.h"

namespace tarpon_test {

// A failed connect leaves mSocket at -1, the value the methods here treat as no connection.
// mConnected records the outcome of this one attempt, and Close does not reset it.
RtspConnection::RtspConnection(uint16_t port, const std::string& stream) : mPort(port), mStream(stream) {
    mSocket = ConnectTcp(port);
    mConnected = mSocket >= 0;
}

// Any family other than AF_INET6 takes the ConnectTcp path of the first constructor.
RtspConnection::RtspConnection(uint16_t port, int family, const std::string& stream) : mPort(port), mStream(stream) {
    if (family != AF_INET6) {
        mSocket = ConnectTcp(port);
    } else if ((mSocket = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) >= 0) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        // Close puts mSocket back to -1 after a refused connect, so that the test below reports
        // the connection as not made.
        if (connect(mSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Close();
    }
    mConnected = mSocket >= 0;
}

// Resetting mSocket makes a second call harmless: the destructor calls this again after an
// explicit Close, and the descriptor number may by then belong to another socket.
void RtspConnection::Close() {
    if (mSocket >= 0) close(mSocket);
    mSocket = -1;
}

std::string RtspConnection::Url(const std::string& suffix) const {
    return "rtsp://127.0.0.1:" + std::to_string(mPort) + "/" + mStream + suffix;
}

std::string RtspConnection::Request(
    const std::string& method, const std::string& url, const std::string& headers, const std::string& body) {
    // The counter starts at 1 and is raised first, so the first request carries CSeq 2. Each line
    // in headers must bring its own "\r\n", because the Session and Content-Length lines are
    // appended straight after it.
    std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++mCSeq) + "\r\n" + headers;
    if (!mSession.empty()) text += "Session: " + mSession + "\r\n";
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return Send(text + "\r\n" + body);
}

std::string RtspConnection::Send(const std::string& text) {
    // MSG_NOSIGNAL keeps a connection the server has closed from ending the test program with
    // SIGPIPE. The result is ignored on purpose: a failed send shows up as an empty or partial
    // answer.
    if (mSocket >= 0) (void)!send(mSocket, text.data(), text.size(), MSG_NOSIGNAL);
    const std::string answer = ReadAnswer();
    if (mKeepSessions) KeepSession(answer);
    return answer;
}

void RtspConnection::KeepSession(const std::string& answer) {
    std::smatch m;
    // Only the leading hex digits are taken, so "Session: 1A2B;timeout=60" keeps "1A2B". An answer
    // without a match leaves the earlier session in place.
    if (std::regex_search(answer, m, std::regex("Session: ([0-9A-Fa-f]+)"))) mSession = m[1];
}

std::vector<std::string> RtspConnection::TrackUrls(const std::string& answer, const std::string& url) {
    std::vector<std::string> urls;
    const size_t head = answer.find("\r\n\r\n");
    if (head == std::string::npos) return urls;
    for (const std::string& line : SdpLines(answer.substr(head + 4), "a=control:")) {
        const std::string control = line.substr(10);
        if (control != "*") urls.push_back(control.rfind("rtsp:", 0) == 0 ? control : url + "/" + control);
    }
    return urls;
}

std::string RtspConnection::ReadAnswer() {
    std::string data;
    if (mSocket < 0) return data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        // Drop interleaved frames that arrive ahead of the answer.
        while (data.size() >= 4 && data[0] == '$') {
            // An interleaved frame has a four-byte header: '$', the channel, then the payload
            // length in big-endian order. Length bytes 01 02 mean 258 bytes of payload, so 262 are
            // dropped.
            const size_t length = (size_t(uint8_t(data[2])) << 8) | uint8_t(data[3]);
            if (data.size() < 4 + length) break;
            data.erase(0, 4 + length);
        }
        const size_t end = data.find("\r\n\r\n");
        // An incomplete frame can stay at the front until more bytes arrive. Its payload could
        // contain a blank line by chance, hence the check for '$' before the data is read as an
        // answer.
        if (!data.empty() && data[0] != '$' && end != std::string::npos) {
            size_t length = 0;
            const size_t at = data.find("Content-Length: ");
            // The header counts only when it stands before the blank line, so the same text inside
            // a body is not mistaken for it. Without it the length stays 0 and the answer ends
            // with its head.
            if (at != std::string::npos && at < end) length = std::strtoul(data.c_str() + at + 16, nullptr, 10);
            if (data.size() >= end + 4 + length) return data.substr(0, end + 4 + length);
        }
        pollfd p{mSocket, POLLIN, 0};
        // Waiting in slices of 100 ms brings the loop back to its deadline check even when the
        // server stays silent.
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[8192];
        const ssize_t n = recv(mSocket, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, size_t(n));
    }
    return data;
}

size_t RtspConnection::Drain(std::chrono::milliseconds time) {
    size_t total = 0;
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{mSocket, POLLIN, 0};
        // The deadline is checked between waits, so the call can run about 50 ms past the
        // requested time.
        if (poll(&p, 1, 50) <= 0) continue;
        char buffer[16384];
        const ssize_t n = recv(mSocket, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        total += size_t(n);
    }
    return total;
}

bool RtspConnection::ClosedByServer(std::chrono::milliseconds timeout) {
    // The qualified name is needed because this member hides the free function of the same name.
    return tarpon_test::ClosedByServer(mSocket, timeout);
}

bool ClosedByServer(int s, std::chrono::milliseconds timeout) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, int(timeout.count())) <= 0) return false;
    char c;
    // Only an orderly end of stream gives 0. Arriving data gives 1 and a reset gives -1, and both
    // count as false; a data byte read here is consumed.
    return recv(s, &c, 1, 0) == 0;
}

RtspAnswer RtspRequest(uint16_t port, const std::string& request) {
    RtspAnswer answer;
    RtspConnection connection(port);
    if (!connection.Connected()) return answer;
    const std::string data = connection.Send(request);
    const size_t end = data.find("\r\n\r\n");
    // The prefix is nine characters long, so "RTSP/1.0 404 Not Found" yields 404. Text that does
    // not start with it leaves status at 0.
    if (data.compare(0, 9, "RTSP/1.0 ") == 0) answer.status = std::atoi(data.c_str() + 9);
    if (end != std::string::npos) {
        answer.headers = data.substr(0, end + 4);
        answer.body = data.substr(end + 4);
    }
    return answer;
}

RtspAnswer Describe(uint16_t port, const std::string& stream) {
    return RtspRequest(port, "DESCRIBE rtsp://127.0.0.1:" + std::to_string(port) + "/" + stream +
                                 " RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n");
}

std::vector<std::string> SdpLines(const std::string& sdp, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        // getline splits at "\n" only, so the "\r" of an SDP line ending has to be removed before
        // callers use the line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
    }
    return lines;
}

}  // namespace tarpon_test
