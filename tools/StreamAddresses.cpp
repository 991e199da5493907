// StreamAddresses: whether tarpon-serve can listen on a port, and the URLs its stream is reached at.
#include "StreamAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarpon_tools {

// Why an IPv4 listener cannot have port, or "" when it can: tried with the
// same bind the library makes.  The library may still open the port on IPv6
// alone, which IPv4 players would not reach, so the tool checks first.
std::string PortProblem(uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return std::string("cannot be tried: ") + std::strerror(errno);
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    const int rc = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int err = errno;
    close(s);
    if (rc == 0) return "";
    if (err == EADDRINUSE) return "is already in use by another program";
    if (err == EACCES) return "needs privileges that this process lacks (ports below 1024 do)";
    return std::string("cannot be opened: ") + std::strerror(err);
}

namespace {

// Whether the server answers on the IPv6 loopback address: the library
// opens an IPv6 listener beside the IPv4 one where the host allows it.
bool ListensOnIpv6(uint16_t port) {
    const int s = socket(AF_INET6, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    const bool yes = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return yes;
}

}  // namespace

// The URLs of the stream: IPv4 loopback first, then the other IPv4
// addresses, then, when the server listens on IPv6, the IPv6 loopback and
// global addresses (link-local ones would need the interface named too).
std::vector<std::string> StreamUrls(uint16_t port, const std::string& name) {
    const std::string suffix = (port == 554 ? std::string() : ":" + std::to_string(port)) + "/" + name;
    std::vector<std::string> urls{"rtsp://127.0.0.1" + suffix};
    const bool ipv6 = ListensOnIpv6(port);
    if (ipv6) urls.push_back("rtsp://[::1]" + suffix);
    auto add = [&](const std::string& url) {
        bool known = false;
        for (const auto& u : urls) known = known || u == url;
        if (!known) urls.push_back(url);
    };
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            if (i->ifa_addr == nullptr) continue;
            if (i->ifa_addr->sa_family == AF_INET) {
                const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
                if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
                char text[INET_ADDRSTRLEN] = {0};
                inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
                add(std::string("rtsp://") + text + suffix);
            } else if (ipv6 && i->ifa_addr->sa_family == AF_INET6) {
                const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
                if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr) ||
                    IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
                    continue;
                }
                char text[INET6_ADDRSTRLEN] = {0};
                inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
                add(std::string("rtsp://[") + text + "]" + suffix);
            }
        }
        freeifaddrs(list);
    }
    // IPv4 ones first, as players and scripts read the first line.
    std::stable_partition(
        urls.begin(), urls.end(), [](const std::string& u) { return u.find('[') == std::string::npos; });
    return urls;
}

}  // namespace tarpon_tools
