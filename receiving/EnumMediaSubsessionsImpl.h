// CEnumMediaSubsessions: enumerates the tracks of a client media session.
//
// Made by CMediaSession::EnumMediaSubsessions and by Clone; all methods run
// on the caller's thread without waiting for the loop.  An attached
// enumerator holds a reference on its session, so the track list it reads
// stays alive as long as the enumerator; one made by the class factory is
// attached to nothing and answers E_FAIL.
#pragma once

#include <tarpon/ComPtr.h>
#include <tarpon/Tarpon.h>

#include "core/ComObject.h"

namespace tarpon {

class CMediaSession;

class CEnumMediaSubsessions : public ComObject<IEnumMediaSubsessions, ClassKind::EnumMediaSubsessions> {
public:
    CEnumMediaSubsessions() = default;

    // Attaches to session (borrowed; the enumerator takes its own reference),
    // positioned at the first track.
    void Attach(CMediaSession* session);

    // IEnumMediaSubsessions (direct).  Next hands one reference per element
    // to the caller; Clone hands one to the caller.
    HRESULT Next(ULONG celt, IMediaSubsession** rgelt, ULONG* pceltFetched) override;
    HRESULT Skip(ULONG celt) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumMediaSubsessions** ppEnum) override;

protected:
    ~CEnumMediaSubsessions() override = default;

private:
    bool Attached() const { return mSessionImpl != nullptr; }
    size_t Count() const;

    // Owns one reference, which keeps the session, and with it the track list, alive.
    ComPtr<IMediaSession> mSession;
    CMediaSession* mSessionImpl = nullptr;  // borrowed: the object behind mSession
    size_t mPosition = 0;                   // next element to hand out
};

}  // namespace tarpon
