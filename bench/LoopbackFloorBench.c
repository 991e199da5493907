/* LoopbackFloorBench: the least CPU a sender can spend to put one stream's
 * packets on loopback to many UDP sockets.
 *
 * One sending socket, N receiving sockets on 127.0.0.1.  Thirty times a
 * second the sender sends the same frame's packets (6 of 1400 bytes, the
 * shape of FanOutBench's 2 Mbit/s stream) to every receiver with sendmmsg,
 * in batches of up to 1024 messages, then sleeps until the next frame.  A
 * second thread drains the receivers so that the kernel delivers every
 * datagram as it would to a viewer.  It prints the sending thread's CPU (its
 * own clock, so the draining is not counted) per packet and in cores: what
 * any server's packets cost the kernel on this machine, with nothing of a
 * server around them.  FanOutBench runs it beside both servers.
 *
 * Usage: LoopbackFloorBench SOCKETS [SECONDS]
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kPackets = 6, kPacketBytes = 1400, kFps = 30, kBatch = 1024 };

static int* gReceivers;
static int gCount;
static atomic_int gStop;
static atomic_long gReceived;

static double Now(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void* Drain(void* unused) {
    (void)unused;
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < gCount; ++i) {
        struct epoll_event e = {.events = EPOLLIN, .data.fd = gReceivers[i]};
        epoll_ctl(epoll, EPOLL_CTL_ADD, gReceivers[i], &e);
    }
    static char buffers[64][kPacketBytes];
    struct mmsghdr messages[64];
    struct iovec vectors[64];
    struct epoll_event events[256];
    while (!atomic_load(&gStop)) {
        const int n = epoll_wait(epoll, events, 256, 10);
        for (int i = 0; i < n; ++i) {
            for (;;) {
                for (int m = 0; m < 64; ++m) {
                    vectors[m].iov_base = buffers[m];
                    vectors[m].iov_len = kPacketBytes;
                    memset(&messages[m].msg_hdr, 0, sizeof messages[m].msg_hdr);
                    messages[m].msg_hdr.msg_iov = &vectors[m];
                    messages[m].msg_hdr.msg_iovlen = 1;
                }
                const int got = recvmmsg(events[i].data.fd, messages, 64, MSG_DONTWAIT, NULL);
                if (got <= 0) break;
                atomic_fetch_add(&gReceived, got);
            }
        }
    }
    close(epoll);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        fprintf(argc < 2 ? stderr : stdout,
            "Usage: %s SOCKETS [SECONDS]\n"
            "Sends a 30 fps stream of 6 packets of 1400 bytes per frame to SOCKETS UDP sockets on\n"
            "loopback with sendmmsg from one socket, for SECONDS (default 3), and prints the\n"
            "sending thread's CPU per packet (us) and in cores, and the share of packets received.\n",
            argv[0]);
        return argc < 2 ? 2 : 0;
    }
    gCount = atoi(argv[1]);
    const double seconds = argc > 2 ? atof(argv[2]) : 3.0;
    if (gCount <= 0 || seconds <= 0) {
        fprintf(stderr, "LoopbackFloorBench: SOCKETS and SECONDS must be greater than 0\n");
        return 2;
    }
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    gReceivers = calloc((size_t)gCount, sizeof *gReceivers);
    struct sockaddr_in* destinations = calloc((size_t)gCount, sizeof *destinations);
    for (int i = 0; i < gCount; ++i) {
        gReceivers[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (gReceivers[i] < 0) {
            fprintf(stderr, "LoopbackFloorBench: socket %d: %s (raise the descriptor limit)\n", i, strerror(errno));
            return 1;
        }
        int size = 1 << 20;
        setsockopt(gReceivers[i], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        destinations[i].sin_family = AF_INET;
        destinations[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(gReceivers[i], (struct sockaddr*)&destinations[i], sizeof destinations[i]);
        socklen_t length = sizeof destinations[i];
        getsockname(gReceivers[i], (struct sockaddr*)&destinations[i], &length);
    }
    const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 4 << 20;
    setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    pthread_t drainer;
    pthread_create(&drainer, NULL, Drain, NULL);

    static unsigned char packets[kPackets][kPacketBytes];
    for (int p = 0; p < kPackets; ++p) memset(packets[p], 0x80 + p, kPacketBytes);
    struct mmsghdr* messages = calloc(kBatch, sizeof *messages);
    struct iovec* vectors = calloc(kBatch, sizeof *vectors);
    long sent = 0, refused = 0;
    const double cpu0 = Now(CLOCK_THREAD_CPUTIME_ID), wall0 = Now(CLOCK_MONOTONIC);
    double next = wall0;
    for (long frame = 0; frame < (long)(seconds * kFps); ++frame) {
        int queued = 0;
        for (int i = 0; i < gCount; ++i) {
            for (int p = 0; p < kPackets; ++p) {
                vectors[queued].iov_base = packets[p];
                vectors[queued].iov_len = kPacketBytes;
                memset(&messages[queued].msg_hdr, 0, sizeof messages[queued].msg_hdr);
                messages[queued].msg_hdr.msg_name = &destinations[i];
                messages[queued].msg_hdr.msg_namelen = sizeof destinations[i];
                messages[queued].msg_hdr.msg_iov = &vectors[queued];
                messages[queued].msg_hdr.msg_iovlen = 1;
                if (++queued == kBatch || (i == gCount - 1 && p == kPackets - 1)) {
                    int at = 0;
                    while (at < queued) {
                        const int n = sendmmsg(sender, messages + at, (unsigned)(queued - at), 0);
                        if (n <= 0) {
                            ++refused;  // the one refused message is skipped, as a server would
                            ++at;
                            continue;
                        }
                        at += n;
                        sent += n;
                    }
                    queued = 0;
                }
            }
        }
        next += 1.0 / kFps;
        const double wait = next - Now(CLOCK_MONOTONIC);
        if (wait > 0) {
            struct timespec t = {(time_t)wait, (long)((wait - (double)(time_t)wait) * 1e9)};
            nanosleep(&t, NULL);
        }
    }
    const double cpu = Now(CLOCK_THREAD_CPUTIME_ID) - cpu0, wall = Now(CLOCK_MONOTONIC) - wall0;
    usleep(200000);
    atomic_store(&gStop, 1);
    pthread_join(drainer, NULL);
    const long received = atomic_load(&gReceived);
    printf("sockets %d packets %ld refused %ld received %.4f us/packet %.3f cores %.3f pace %.3f\n", gCount, sent,
        refused, sent > 0 ? (double)received / (double)sent : 0.0, sent > 0 ? cpu * 1e6 / (double)sent : 0.0,
        cpu / wall, seconds / wall);
    return 0;
}
