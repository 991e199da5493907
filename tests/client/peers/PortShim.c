/* A preload library for LIVE555's server programs in the tests.
 *
 * live555MediaServer and testOnDemandRTSPServer listen on fixed ports (RTSP
 * on 554 or 8554, HTTP tunnelling on 80, 8000 or 8080), which parallel tests
 * and other programs on the machine would fight over.  This library turns a
 * TCP bind to one of those ports into a bind to a free port chosen by the
 * kernel and appends "<asked> <got>\n" to the file named by
 * TARPON_PORT_SHIM_FILE, so that the test that started the program knows where
 * it listens.  Every other bind passes unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

typedef int (*bind_fn)(int, const struct sockaddr*, socklen_t);

static int is_fixed_server_port(unsigned port) {
    return port == 554 || port == 8554 || port == 80 || port == 8000 || port == 8080;
}

int bind(int fd, const struct sockaddr* addr, socklen_t len) {
    static bind_fn real_bind;
    if (real_bind == NULL) real_bind = (bind_fn)dlsym(RTLD_NEXT, "bind");

    int type = 0;
    socklen_t type_len = sizeof type;
    if (addr == NULL || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM) {
        return real_bind(fd, addr, len);
    }
    unsigned asked = 0;
    struct sockaddr_storage copy;
    if (len > sizeof copy) return real_bind(fd, addr, len);
    memcpy(&copy, addr, len);
    if (copy.ss_family == AF_INET) {
        asked = ntohs(((struct sockaddr_in*)&copy)->sin_port);
        if (!is_fixed_server_port(asked)) return real_bind(fd, addr, len);
        ((struct sockaddr_in*)&copy)->sin_port = 0;
    } else if (copy.ss_family == AF_INET6) {
        asked = ntohs(((struct sockaddr_in6*)&copy)->sin6_port);
        if (!is_fixed_server_port(asked)) return real_bind(fd, addr, len);
        ((struct sockaddr_in6*)&copy)->sin6_port = 0;
    } else {
        return real_bind(fd, addr, len);
    }
    const int result = real_bind(fd, (struct sockaddr*)&copy, len);
    if (result != 0 || copy.ss_family != AF_INET) return result;

    struct sockaddr_in got;
    socklen_t got_len = sizeof got;
    const char* file = getenv("TARPON_PORT_SHIM_FILE");
    if (file != NULL && getsockname(fd, (struct sockaddr*)&got, &got_len) == 0) {
        FILE* out = fopen(file, "a");
        if (out != NULL) {
            fprintf(out, "%u %u\n", asked, (unsigned)ntohs(got.sin_port));
            fclose(out);
        }
    }
    return result;
}
