// SendRoutineCheck: whether the library's packet senders (and its TLS
// handshakes and writes) really reach this
// module's replacements of its send routines (PacketSendRoutines.h).  They do
// only when the module precedes the LIVE555 libraries in symbol lookup; a
// process that loaded the libraries first (linked before the module,
// preloaded) or a library build that binds its own calls directly would send
// every packet with the library's own routines, without the behaviour this
// module relies on.
//
// Checked once at module load, on the loading thread; the result is read by
// any thread afterwards.
#pragma once

namespace tarpon {

// Looks at every loaded object that calls one of the routines and writes one
// line naming each routine bound elsewhere and what to do about it.
void CheckSendRoutinesAtLoad();
// The result of that check: false means the module must not make objects.
bool SendRoutinesBound();

}  // namespace tarpon
