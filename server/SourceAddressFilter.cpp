// Socket filters that keep a pushed track's ports for the pusher.
#include "server/SourceAddressFilter.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

namespace tarpon {

namespace {

// Builds short classic BPF programs that the kernel runs on each packet arriving at a socket.
// AcceptOnlyFrom compares the source address one 32-bit word at a time, ignoring the port, and
// AcceptNothing is a lone drop. The kernel copies the program during setsockopt, so the vector may
// go afterwards, and a newly attached filter replaces the socket's previous one.
bool Attach(int socket, std::vector<sock_filter>& code) {
    sock_fprog program{};
    program.len = static_cast<unsigned short>(code.size());
    program.filter = code.data();
    return ::setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

}  // namespace

bool AcceptOnlyFrom(int socket, const struct sockaddr_storage& from) {
    uint32_t words[4];
    unsigned offsets[4];
    unsigned count = 0;
    if (from.ss_family == AF_INET) {
        std::memcpy(&words[0], &reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr, 4);
        offsets[0] = 12;
        count = 1;
    } else if (from.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            // The last four of the sixteen bytes hold the IPv4 address, and such packets arrive
            // with an IPv4 header, hence offset 12.
            std::memcpy(&words[0], in6.sin6_addr.s6_addr + 12, 4);
            offsets[0] = 12;
            count = 1;
        } else {
            for (unsigned i = 0; i < 4; ++i) {
                std::memcpy(&words[i], in6.sin6_addr.s6_addr + 4 * i, 4);
                // The IPv6 source address starts at byte 8, giving offsets 8, 12, 16 and 20.
                offsets[i] = 8 + 4 * i;
            }
            count = 4;
        }
    } else {
        return false;
    }
    // Each compare jumps to the next on a match (jt 0) and to "drop" on a
    // mismatch; all matched, "accept".
    std::vector<sock_filter> code;
    for (unsigned i = 0; i < count; ++i) {
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_NET_OFF) + offsets[i]));
        // Skips the remaining load and compare pairs plus "accept": for IPv6 the first compare
        // jumps 3 * 2 + 1 = 7, the last 1.
        const uint8_t toDrop = uint8_t((count - i - 1) * 2 + 1);
        // BPF loads words in host order, while the address is kept in network order.
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(words[i]), 0, toDrop));
    }
    // The result is how many bytes to keep: the maximum keeps the whole packet, 0 drops it.
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
    return Attach(socket, code);
}

bool AcceptNothing(int socket) {
    std::vector<sock_filter> code{BPF_STMT(BPF_RET | BPF_K, 0)};
    return Attach(socket, code);
}

}  // namespace tarpon
