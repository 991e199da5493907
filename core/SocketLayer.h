// The socket layer (it hooks nothing): start-up and clean-up.  Linux sockets need neither, so
// these succeed without doing anything; they are kept so that the module's
// load and unload, and the environment, follow the same steps (and error
// paths) everywhere.  Any thread.
#pragma once

namespace tarpon {

// 0 on success, otherwise a system error number.
int WSAStartup22();
// Matches one successful WSAStartup22.
void WSACleanupOnce();
// True when the socket layer is started (once per process).
bool InitializeWinsockIfNecessary();
// The socket layer's last error number: errno on Linux.
int WSAGetLastError();

}  // namespace tarpon
