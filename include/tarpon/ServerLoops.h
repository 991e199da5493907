// Extension of IServer: the loop threads that carry a server's viewers.
// Included by Tarpon.h; written as the extensions there (see "Extensions").
#pragma once

#include <tarpon/Tarpon.h>

// ---- Extension: a server's viewers spread over several loops ----

// Reached by QueryInterface from IServer (one reference handed over).
// Marshalled methods (run on the manager's loop thread; TARPON_E_NOT_RUNNING
// while the manager is stopped).
//
// A server's viewers live on the manager's loop thread by default, so that
// one stream's sending is bounded by one core.  With a loop count above 1 the
// server runs count - 1 further loop threads of its own: the manager's loop
// keeps the listening ports and accepts every connection, then hands it to
// the loop chosen by the client's IP address (the address alone, so both
// halves of an RTSP-over-HTTP tunnel, and every connection of one client,
// meet on one loop).  The host still sees one server: one port, one user
// table, one set of published streams, each frame given once to AddFrame.
// Every host callback about a viewer (join, leave, viewer, refused login)
// still runs on the manager's loop thread, never two at once, in order for
// each viewer; a host written for one loop needs no new locking.  The extra
// loops start and stop with the manager (IManager::Run, Stop), and releasing
// the server ends their viewers (RTCP BYE), closes their connections and
// joins their threads before the final Release returns.
//
// TLS viewers (IServerTls::EnableTls: rtsps:// on the RTSP port or on a port
// of its own, with or without SRTP) spread the same way, and so do the plain
// ones beside them: every loop serves TLS as the server was told, with the
// same certificate and key (loaded once, shared by every loop), and a
// connection handed over makes its TLS handshake on its own loop, bounded
// and closed on failure there as on the manager's.  EnableTls and
// SetLoopCount may come in either order; TLS enabled after connections were
// served applies, on every loop, to the connections accepted after it.
//
// Served on the manager's loop whatever the count: every connection while
// the server accepts pushes (TARPON_PUSH_ACCEPT), whose state lives on that
// loop.
struct IServerLoops : IUnknown {
    static constexpr GUID iid = {0x28D96A76, 0x6671, 0x4A11, {0x85, 0x45, 0x81, 0xC4, 0xF1, 0x8F, 0xBF, 0x7F}};
    // count: how many loop threads carry the viewers, the manager's among
    // them.  1 (the default): the manager's alone, as without this
    // interface.  0: one per core of the machine, at most 16 (beyond that
    // the single accepting loop and the tracks' shared frame queues, not the
    // sending, bound a stream, while every loop costs a thread and a copy of
    // each published stream).  At most 64, E_INVALIDARG above.  Only before
    // the server has accepted its first connection (the viewers of a loop
    // cannot move): E_UNEXPECTED afterwards, with the count unchanged.
    // Called again before then, the new count replaces the old one.
    // E_OUTOFMEMORY (or the system's error) when a loop cannot be started;
    // the count is 1 then.
    virtual HRESULT SetLoopCount(ULONG count) = 0;
    // The loop threads carrying the viewers now (after a count of 0, the
    // number it stood for).
    virtual HRESULT GetLoopCount(ULONG* count) = 0;

protected:
    ~IServerLoops() = default;
};
