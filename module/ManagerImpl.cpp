// The root object: Run and Stop, the packet-buffer property, and the marshalled factories.
#include "module/ManagerImpl.h"

#include <new>

#include <liveMedia.hh>
#include <tarpon/ComPtr.h>

#include "client/ClientImpl.h"
#include "core/ComError.h"
#include "core/DebugPrintf.h"
#include "core/Marshal.h"
#include "publishing/ServerMediaSubsessionImpl.h"
#include "receiving/MediaSessionImpl.h"
#include "server/ServerImpl.h"
#include "server/ServerMediaSessionImpl.h"
#include "server/UserAuthenticationDatabaseImpl.h"

namespace tarpon {

namespace {

// Drives the life of one loop and builds the module's objects on it. A public factory passes its
// arguments and the address of its Impl method to MarshalCall; the Impl then calls CreateObject
// with a lambda that ties the new object to mLoop and, except for the authentication database, to
// the loop's environment. Run and Stop share mRunning, so a repeated call answers S_FALSE without
// touching the loop. The packet-buffer property uses neither the loop nor that flag and works on a
// static of the streaming library.
constexpr char kSourceFile[] = "ManagerImpl";

}  // namespace

// The manager keeps this one reference for its whole life and gives it back in the destructor, so
// mLoop can be used everywhere else without a null check.
CManager::CManager() : mLoop(new CLoop()) {}

// The loop stops for good; it goes, and its environment is reclaimed, with the
// last object that still holds it.
CManager::~CManager() {
    // Has to precede Release, because Stop still uses mLoop. If the loop was never started, or the
    // host has already called Stop, this returns S_FALSE and does nothing.
    Stop();
    mLoop->Release();
}

HRESULT CManager::Run() {
    return Guard("CManager::Run", [&]() -> HRESULT {
        if (mRunning) return S_FALSE;
        mRunning = true;
        const HRESULT hr = mLoop->Start();
        if (FAILED(hr)) {
            // Clearing the flag lets a later Run try Start again, and keeps Stop from stopping a
            // loop that did not start.
            mRunning = false;
            return hr;
        }
        return S_OK;
    });
}

HRESULT CManager::Stop() {
    return Guard("CManager::Stop", [&]() -> HRESULT {
        // Covers both a second Stop and a Stop without a Run; S_FALSE is still a success code, so
        // hosts testing with FAILED see no error.
        if (!mRunning) return S_FALSE;
        mRunning = false;
        mLoop->Stop();
        return S_OK;
    });
}

HRESULT CManager::get_OutPacketBufferMaxSize(ULONG* pVal) {
    return Guard("CManager::get_OutPacketBufferMaxSize", [&]() -> HRESULT {
        CHECK_POINTER(pVal);
        *pVal = OutPacketBuffer::maxSize;
        return S_OK;
    });
}

HRESULT CManager::put_OutPacketBufferMaxSize(ULONG value) {
    return Guard("CManager::put_OutPacketBufferMaxSize", [&]() -> HRESULT {
        // maxSize is static in LIVE555, so the value applies to the whole process and to every
        // manager in it, replacing the one ModuleLoad set. Packet buffers that already exist keep
        // their size; set this before creating the objects that should use it.
        OutPacketBuffer::maxSize = value;
        return S_OK;
    });
}

template <class T, class I, class Init>
HRESULT CManager::CreateObject(I** ret, Init&& init) {
    return Guard("CManager::CreateObject", [&]() -> HRESULT {
        ComPtr<I> object;
        CHECK_POINTER(ret);
        T* created = nullptr;
        try {
            // A failed allocation leaves created null, and the check below reports it as
            // E_OUTOFMEMORY.
            created = new T();
        } catch (const std::bad_alloc&) {
        }
        CHECK_HR(created != nullptr ? S_OK : E_OUTOFMEMORY);
        object = ComPtr<I>(created);
        // Held by object: released with it if set-up throws.
        init(created);
        *ret = object.Detach();
        return S_OK;
    });
}

// ---- Marshalled factories ----

HRESULT CManager::CreateServer(
    USHORT port, IUserAuthenticationDatabase* userAuthDB, ULONG reclamationTestSeconds, IServer** ret) {
    // Naming the Impl through a member pointer keeps the call virtual, so an override in a derived
    // class is the one that runs. The arguments must match the Impl's parameters in order; the
    // other factories follow the same pattern.
    return MarshalCall(this, &CManager::CreateServerImpl, port, userAuthDB, reclamationTestSeconds, ret);
}

HRESULT CManager::CreateServerMediaSession(BSTR streamName, BSTR info, BSTR description, IServerMediaSession** ret) {
    return MarshalCall(this, &CManager::CreateServerMediaSessionImpl, streamName, info, description, ret);
}

HRESULT CManager::CreateServerVideoSubsession(ULONG maxQueuedFrmames, ULONG videoWidth1, ULONG videoHeight1,
    ULONG timestampFrequency, BSTR payloadFormatName, USHORT portNum, ULONG estBitrate, IServerMediaSubsession** ret) {
    return MarshalCall(this, &CManager::CreateServerVideoSubsessionImpl, maxQueuedFrmames, videoWidth1, videoHeight1,
        timestampFrequency, payloadFormatName, portNum, estBitrate, ret);
}

HRESULT CManager::CreateServerAudioSubsession(ULONG maxQueuedFrmames, BYTE payloadType, ULONG timestampFrequency,
    BSTR payloadFormatName, ULONG numChannels1, USHORT portNum, ULONG estBitrate, LONG endianSwap16,
    IServerMediaSubsession** ret) {
    return MarshalCall(this, &CManager::CreateServerAudioSubsessionImpl, maxQueuedFrmames, payloadType,
        timestampFrequency, payloadFormatName, numChannels1, portNum, estBitrate, endianSwap16, ret);
}

HRESULT CManager::CreateClient(BSTR name, LONG tunnelOverHTTP, IClient** ret) {
    return MarshalCall(this, &CManager::CreateClientImpl, name, tunnelOverHTTP, ret);
}

HRESULT CManager::CreateMediaSession(BSTR sdpDescription, IMediaSession** ret) {
    return MarshalCall(this, &CManager::CreateMediaSessionImpl, sdpDescription, ret);
}

HRESULT CManager::CreateUserAuthenticationDatabase(BSTR realm, IUserAuthenticationDatabase** ret) {
    return MarshalCall(this, &CManager::CreateUserAuthenticationDatabaseImpl, realm, ret);
}

HRESULT CManager::CreateServerAACSubsession(ULONG maxQueuedFrmames, USHORT audioObjectType,
    USHORT sampleFrquencyProfile, USHORT channelConfiguration, USHORT portNum, ULONG estBitrate,
    IServerMediaSubsession** ret) {
    return MarshalCall(this, &CManager::CreateServerAACSubsessionImpl, maxQueuedFrmames, audioObjectType,
        sampleFrquencyProfile, channelConfiguration, portNum, estBitrate, ret);
}

// ---- Factory implementations, on the loop thread ----

HRESULT CManager::CreateServerImpl(
    USHORT port, IUserAuthenticationDatabase* userAuthDB, ULONG reclamationTestSeconds, IServer** ret) {
    const HRESULT hr = CreateObject<CServer>(ret, [&](CServer* impl) {
        // The environment is read from the loop inside the lambda, so it is fetched during the
        // marshalled call and not on the host's thread.
        impl->Initialize(mLoop, *mLoop->Environment(), port, reclamationTestSeconds, userAuthDB);
    });
    // The HRESULT is both reported and returned, so the diagnostic line does not replace the
    // caller's own check.
    if (FAILED(hr)) ReportFailure("CreateServer failed", hr);
    return hr;
}

HRESULT CManager::CreateServerMediaSessionImpl(
    BSTR streamName, BSTR info, BSTR description, IServerMediaSession** ret) {
    return CreateObject<CServerMediaSession>(ret, [&](CServerMediaSession* impl) {
        impl->Initialize(mLoop, *mLoop->Environment(), streamName, info, description);
    });
}

HRESULT CManager::CreateServerVideoSubsessionImpl(ULONG maxQueuedFrmames, ULONG videoWidth1, ULONG videoHeight1,
    ULONG timestampFrequency, BSTR payloadFormatName, USHORT portNum, ULONG estBitrate, IServerMediaSubsession** ret) {
    // Video, audio and AAC subsessions are all CServerMediaSubsession objects; only the
    // initializer chosen here tells them apart. A new kind needs its own Initialize method, not
    // its own class.
    return CreateObject<CServerMediaSubsession>(ret, [&](CServerMediaSubsession* impl) {
        impl->InitializeVideo(mLoop, *mLoop->Environment(), maxQueuedFrmames, videoWidth1, videoHeight1,
            timestampFrequency, payloadFormatName, portNum, estBitrate);
    });
}

HRESULT CManager::CreateServerAudioSubsessionImpl(ULONG maxQueuedFrmames, BYTE payloadType, ULONG timestampFrequency,
    BSTR payloadFormatName, ULONG numChannels1, USHORT portNum, ULONG estBitrate, LONG endianSwap16,
    IServerMediaSubsession** ret) {
    return CreateObject<CServerMediaSubsession>(ret, [&](CServerMediaSubsession* impl) {
        impl->InitializeAudio(mLoop, *mLoop->Environment(), maxQueuedFrmames, payloadType, timestampFrequency,
            payloadFormatName, numChannels1, portNum, estBitrate, endianSwap16);
    });
}

HRESULT CManager::CreateClientImpl(BSTR name, LONG tunnelOverHTTP, IClient** ret) {
    // The client takes the environment as a pointer, where the server classes take a reference.
    return CreateObject<CClient>(
        ret, [&](CClient* impl) { impl->Initialize(mLoop, mLoop->Environment(), name, tunnelOverHTTP); });
}

HRESULT CManager::CreateMediaSessionImpl(BSTR sdpDescription, IMediaSession** ret) {
    return CreateObject<CMediaSession>(
        ret, [&](CMediaSession* impl) { impl->Initialize(sdpDescription, mLoop, mLoop->Environment()); });
}

HRESULT CManager::CreateServerAACSubsessionImpl(ULONG maxQueuedFrmames, USHORT audioObjectType,
    USHORT sampleFrquencyProfile, USHORT channelConfiguration, USHORT portNum, ULONG estBitrate,
    IServerMediaSubsession** ret) {
    return CreateObject<CServerMediaSubsession>(ret, [&](CServerMediaSubsession* impl) {
        // The order differs from this method's own parameters: portNum and estBitrate move ahead
        // of the three audio values. All of them are integers, so a mix-up would compile without
        // an error.
        impl->InitializeAAC(mLoop, *mLoop->Environment(), maxQueuedFrmames, portNum, estBitrate, audioObjectType,
            sampleFrquencyProfile, channelConfiguration);
    });
}

HRESULT CManager::CreateUserAuthenticationDatabaseImpl(BSTR realm, IUserAuthenticationDatabase** ret) {
    // The database is given the loop but no environment, unlike the other objects made here.
    return CreateObject<CUserAuthenticationDatabase>(
        ret, [&](CUserAuthenticationDatabase* impl) { impl->Initialize(mLoop, realm); });
}

}  // namespace tarpon
