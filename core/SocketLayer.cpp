// The socket layer's start-up and clean-up, which Linux sockets do not need.
#include "core/SocketLayer.h"

#include <cerrno>

namespace tarpon {

int WSAStartup22() { return 0; }

void WSACleanupOnce() {}

bool InitializeWinsockIfNecessary() { return WSAStartup22() == 0; }

int WSAGetLastError() { return errno; }

}  // namespace tarpon
