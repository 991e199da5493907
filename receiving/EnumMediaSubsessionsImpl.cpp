// The enumerator of a received session's tracks.
#include "receiving/EnumMediaSubsessionsImpl.h"

#include <new>

#include "receiving/MediaSessionImpl.h"

namespace tarpon {

// Walks a session's own track list by position, without copying it. Attach sets the owning
// mSession and the borrowed mSessionImpl together, and the second is valid only because of the
// first. Next and Skip move mPosition forward and Reset takes it back to 0.
void CEnumMediaSubsessions::Attach(CMediaSession* session) {
    mSession = ComPtr<IMediaSession>(session);
    mSessionImpl = session;
    mPosition = 0;
}

// Uses mSessionImpl unchecked, so callers must test Attached first.
size_t CEnumMediaSubsessions::Count() const { return mSessionImpl->Subsessions().size(); }

HRESULT CEnumMediaSubsessions::Next(ULONG celt, IMediaSubsession** rgelt, ULONG* pceltFetched) {
    if (rgelt == nullptr) return E_POINTER;
    if (celt != 1 && pceltFetched == nullptr) return E_POINTER;
    if (pceltFetched != nullptr) *pceltFetched = 0;
    if (!Attached()) return E_FAIL;
    const auto& tracks = mSessionImpl->Subsessions();
    ULONG copied = 0;
    // With three tracks and mPosition at 2, a request for 2 yields one track, a fetched count of 1
    // and S_FALSE.
    while (copied < celt && mPosition < tracks.size()) {
        IMediaSubsession* track = tracks[mPosition].Get();
        track->AddRef();
        rgelt[copied++] = track;
        ++mPosition;
    }
    if (pceltFetched != nullptr) *pceltFetched = copied;
    return copied < celt ? S_FALSE : S_OK;
}

HRESULT CEnumMediaSubsessions::Skip(ULONG celt) {
    if (!Attached()) return E_FAIL;
    for (ULONG i = 0; i < celt; ++i) {
        // Stops at the end: from position 1 of 3, Skip(5) leaves mPosition at 3.
        if (mPosition >= Count()) return S_FALSE;
        ++mPosition;
    }
    return S_OK;
}

HRESULT CEnumMediaSubsessions::Reset() {
    if (!Attached()) return E_FAIL;
    mPosition = 0;
    return S_OK;
}

HRESULT CEnumMediaSubsessions::Clone(IEnumMediaSubsessions** ppEnum) {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    auto* clone = new (std::nothrow) CEnumMediaSubsessions();
    if (clone == nullptr) return E_OUTOFMEMORY;
    ComPtr<IEnumMediaSubsessions> object(clone);
    // A clone starts from the first track, not from our position.
    clone->mSession = mSession;
    // Attached is not tested here, so cloning an unattached enumerator succeeds and gives another
    // unattached one.
    clone->mSessionImpl = mSessionImpl;
    clone->mPosition = 0;
    *ppEnum = object.Detach();
    return S_OK;
}

}  // namespace tarpon
