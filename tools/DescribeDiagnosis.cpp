/*
 * Turns a failed DESCRIBE into a sentence the user can act on, by trying the server again over a
 * fresh TCP connection. The probe first connects to the HTTP tunnel port if one is set, else to
 * the URL's port. Through a tunnel it stops there; otherwise it sends one plain DESCRIBE without
 * credentials and picks the message from the status line. The socket is opened by Connect, lent to
 * DescribeStatus and closed by DiagnoseDescribeFailure.
 */
#include "DescribeDiagnosis.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarpon_play {

namespace {

// This bounds each single wait, not the whole diagnosis: every address tried and every read can
// take that long.
constexpr int kStepMilliseconds = 3000;

// A connected socket, or -1 with the reason in *error.
int Connect(const std::string& host, uint16_t port, std::string* error) {
    std::string bareHost = host;
    // A bracketed IPv6 host such as "[::1]" becomes "::1", since getaddrinfo does not take the
    // brackets.
    if (bareHost.size() > 2 && bareHost.front() == '[') bareHost = bareHost.substr(1, bareHost.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(bareHost.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        *error = "cannot resolve '" + bareHost + "': " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    int lastErrno = 0;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            // Starting from ETIMEDOUT makes a poll that runs out read as a timeout. When the
            // socket becomes writable, SO_ERROR replaces it with the real result, 0 for success.
            int soError = ETIMEDOUT;
            socklen_t len = sizeof soError;
            if (poll(&p, 1, kStepMilliseconds) == 1) getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
            errno = soError;
        } else {
            errno = 0;
        }
        if (errno != 0) {
            // The reason is saved before close, which may change errno; after several failed
            // addresses the last one is reported.
            lastErrno = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) *error = std::strerror(lastErrno);
    return fd;
}

// The status line of the answer to a plain DESCRIBE, or "".
std::string DescribeStatus(int fd, const PlayOptions& options) {
    const RtspUrl& u = options.parsedUrl;
    const std::string url = "rtsp://" + u.host + ":" + std::to_string(u.port) + u.path;
    const std::string request = "DESCRIBE " + url +
                                " RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: tarpon-play\r\nAccept: application/sdp\r\n\r\n";
    // The socket is still non-blocking, so a send may take only part of the request; that counts
    // as no answer.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return "";
    std::string answer;
    // Only the first line matters, so reading stops at the first line end, or once 4096 bytes have
    // come without one.
    while (answer.find("\r\n") == std::string::npos && answer.size() < 4096) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kStepMilliseconds) != 1) break;
        char chunk[512];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        answer.append(chunk, size_t(n));
    }
    const size_t end = answer.find("\r\n");
    if (end == std::string::npos) return "";
    const std::string line = answer.substr(0, end);
    const size_t space = line.find(' ');
    // "RTSP/1.0 404 Not Found" becomes "404 Not Found", which lets the caller both parse the code
    // and quote the text.
    return space == std::string::npos ? line : line.substr(space + 1);
}

}  // namespace

std::string DiagnoseDescribeFailure(const PlayOptions& options) {
    const RtspUrl& u = options.parsedUrl;
    const uint16_t port = options.httpPort != 0 ? options.httpPort : u.port;
    const std::string where = u.host + ":" + std::to_string(port);
    std::string error;
    const int fd = Connect(u.host, port, &error);
    if (fd < 0) return "cannot connect to " + where + " (" + error + "): is the server running, and is the address right?";
    if (options.httpPort != 0) {
        close(fd);
        return "the server at " + where + " did not describe " + u.path +
               " through the HTTP tunnel: check that it tunnels RTSP over HTTP on that port and serves that stream";
    }
    const std::string status = DescribeStatus(fd, options);
    close(fd);
    if (status.empty()) return "the server at " + where + " does not answer DESCRIBE like an RTSP server";
    // atoi stops at the first non-digit, so "401 Unauthorized" gives 401, and text without a
    // leading number gives 0 and ends in the general refusal below.
    const int code = std::atoi(status.c_str());
    if (code == 401) {
        return u.hasCredentials
                   ? "the server refused the user name and password in the URL (" + status + ")"
                   : "the stream needs a user name and password (" + status +
                         "): put them in the URL as rtsp://user:password@" + u.host + "...";
    }
    if (code == 404) return "the server has no stream at " + u.path + " (" + status + ")";
    if (code != 200) return "the server refused DESCRIBE (" + status + ")";
    return "the server at " + where + " answered, but its description could not be used";
}

}  // namespace tarpon_play
