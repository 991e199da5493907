/*
 * Gives a host its manager object: it owns one scheduler and library environment, starts and stops
 * the loop thread, and creates the module's other components. Each public factory carries its
 * arguments through MarshalCall to a matching Impl method, which normally runs on the loop thread
 * while the caller waits. The Impl methods share CreateObject, which builds the object, runs its
 * initializer and hands out the interface only if all of that succeeded. Run must come before the
 * factories, since a stopped loop refuses marshalled calls. The packet buffer size is read and set
 * directly on the calling thread.
 */
#include "ManagerImpl.h"

#include <liveMedia.hh>

#include <new>

#include "../client/ClientImpl.h"
#include "../client/MediaSessionImpl.h"
#include "../publishing/ServerMediaSubsessionImpl.h"
#include "../server/ServerImpl.h"
#include "../server/ServerMediaSessionImpl.h"
#include "../server/UserAuthenticationDatabaseImpl.h"
#include "ComPtr.h"
#include "DebugPrintf.h"
#include "Marshal.h"

namespace tarpon {

namespace {

constexpr char kSourceFile[] = "ManagerImpl";

// Lives on the stack of RunOnLoop, which cannot return before done is set, so the queued task may
// hold a bare pointer to it.
struct LoopRun {
    TaskFunc* fn;
    void* context;
    AutoResetEvent done;

    // Runs from the queue, or from the drain when Stop discards it: either
    // way the loop does no library work at that moment.
    static void Run(void* clientData) {
        auto* self = static_cast<LoopRun*>(clientData);
        self->fn(self->context);
        // Must stay the last use of self: once done is set, the waiting frame may return and take
        // this object with it.
        self->done.Set();
    }
};

}  // namespace

// Builds the scheduler first because the environment is created on it. No thread runs yet; Run
// starts it.
CManager::CManager() {
    auto* scheduler = new CMyTaskScheduler();
    mEnvironment = CMyUsageEnvironment::createNew(*scheduler);
}

// The order matters: the loop thread must have ended before its scheduler is freed, and the
// environment is given back last. Stop just returns S_FALSE here if the host has already stopped
// the manager.
CManager::~CManager() {
    Stop();
    CMyTaskScheduler* scheduler = &Scheduler();
    delete scheduler;
    // The library deletes the environment only once it holds no more state in
    // it; objects the host failed to release keep it alive.
    mEnvironment->reclaim();
    mEnvironment = nullptr;
}

// Calling Run twice and then Stop twice gives S_OK, S_FALSE, S_OK, S_FALSE, as long as the thread
// starts.
HRESULT CManager::Run() {
    if (mRunning) return S_FALSE;
    mRunning = true;
    const HRESULT hr = Scheduler().StartThread();
    if (FAILED(hr)) {
        // Taking the flag back lets the host try Run again; otherwise the next call would return
        // S_FALSE with no thread running.
        mRunning = false;
        return hr;
    }
    return S_OK;
}

HRESULT CManager::Stop() {
    if (!mRunning) return S_FALSE;
    mRunning = false;
    Scheduler().StopThread();
    return S_OK;
}

// Reads a static of the library, so all managers share one value, and the call works whether or
// not the loop runs.
HRESULT CManager::get_OutPacketBufferMaxSize(ULONG* pVal) {
    try {
        CHECK_POINTER(pVal);
        *pVal = OutPacketBuffer::maxSize;
        return S_OK;
    } catch (const ComError& e) {
        return e.Hr();
    }
}

HRESULT CManager::put_OutPacketBufferMaxSize(ULONG value) {
    OutPacketBuffer::maxSize = value;
    return S_OK;
}

// Runs fn on the loop thread and returns only after it has finished, so context may live on the
// caller's stack. fn runs exactly once on whichever path is taken: directly, from the queue, or
// from the drain of a stop.
void CManager::RunOnLoop(TaskFunc* fn, void* context) {
    CMyTaskScheduler& scheduler = Scheduler();
    // Queuing from the loop thread and then waiting would deadlock, as the thread that has to run
    // the task would be the one asleep.
    if (scheduler.IsLoopThread()) {
        fn(context);
        return;
    }
    // Keeps nothing alive: this frame waits until the task has run.
    LoopRun run{fn, context, {}};
    // Run is also the discard routine, so a stop that drains the queue still does the work and
    // wakes this caller. A refused task was never run and has already been freed, so fn is called
    // here instead.
    if (!scheduler.ScheduleCall(new QueuedTask{&LoopRun::Run, &run, &LoopRun::Run})) {
        fn(context);
        return;
    }
    run.done.Wait();
}

template <class T, class I, class Init>
HRESULT CManager::CreateObject(I** ret, Init&& init) {
    // Declared outside the try so that it covers every exit: if init throws, the half-initialized
    // object is released on return.
    ComPtr<I> object;
    try {
        CHECK_POINTER(ret);
        T* created = nullptr;
        try {
            created = new T();
        } catch (const std::bad_alloc&) {
        }
        // A failed allocation leaves created null, which becomes E_OUTOFMEMORY here and leaves
        // through the same handler as other COM errors.
        CHECK_HR(created != nullptr ? S_OK : E_OUTOFMEMORY);
        object = ComPtr<I>(created);
        IInternalObject* internal = nullptr;
        const HRESULT hr = object->QueryInterface(IInternalObject::iid, reinterpret_cast<void**>(&internal));
        // E_NOINTERFACE alone does not end the call here; any other failure is returned to the
        // host as it is.
        if (FAILED(hr) && hr != E_NOINTERFACE) throw ComError(hr);
        T* impl = GetInternalObject<T>(internal);
        init(impl);
        *ret = object.Detach();
        return S_OK;
    } catch (const ComError& e) {
        return e.Hr();
    } catch (const std::bad_alloc&) {
        // The library makes its objects with a plain new.
        return E_OUTOFMEMORY;
    }
}

// ---- Marshalled factories ----

HRESULT CManager::CreateServer(USHORT port, IUserAuthenticationDatabase* userAuthDB, ULONG reclamationTestSeconds,
                               IServer** ret) {
    // Strings and interface pointers cross as plain pointers, with no copy of what they point to.
    // That works because the host's call does not return until the Impl method has finished. The
    // same holds for the factories below.
    return MarshalCall(this, &CManager::CreateServerImpl, port, userAuthDB, reclamationTestSeconds, ret);
}

HRESULT CManager::CreateServerMediaSession(BSTR streamName, BSTR info, BSTR description,
                                           IServerMediaSession** ret) {
    return MarshalCall(this, &CManager::CreateServerMediaSessionImpl, streamName, info, description, ret);
}

HRESULT CManager::CreateServerVideoSubsession(ULONG maxQueuedFrmames, ULONG videoWidth1, ULONG videoHeight1,
                                              ULONG timestampFrequency, BSTR payloadFormatName, USHORT portNum,
                                              ULONG estBitrate, IServerMediaSubsession** ret) {
    return MarshalCall(this, &CManager::CreateServerVideoSubsessionImpl, maxQueuedFrmames, videoWidth1,
                       videoHeight1, timestampFrequency, payloadFormatName, portNum, estBitrate, ret);
}

HRESULT CManager::CreateServerAudioSubsession(ULONG maxQueuedFrmames, BYTE payloadType, ULONG timestampFrequency,
                                              BSTR payloadFormatName, ULONG numChannels1, USHORT portNum,
                                              ULONG estBitrate, LONG endianSwap16, IServerMediaSubsession** ret) {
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
                                            USHORT sampleFrquencyProfile, USHORT channelConfiguration,
                                            USHORT portNum, ULONG estBitrate, IServerMediaSubsession** ret) {
    return MarshalCall(this, &CManager::CreateServerAACSubsessionImpl, maxQueuedFrmames, audioObjectType,
                       sampleFrquencyProfile, channelConfiguration, portNum, estBitrate, ret);
}

// ---- Factory implementations, on the loop thread ----

HRESULT CManager::CreateServerImpl(USHORT port, IUserAuthenticationDatabase* userAuthDB,
                                   ULONG reclamationTestSeconds, IServer** ret) {
    // The lambda may capture by reference because CreateObject calls it before returning.
    const HRESULT hr = CreateObject<CServer>(ret, [&](CServer* impl) {
        impl->Initialize(this, *mEnvironment, port, reclamationTestSeconds, userAuthDB);
    });
    // Logs failures of creation or initialization only. With the loop stopped this method is never
    // entered, so that refusal leaves no line. Search for the label as spelled here, as it differs
    // from the method's name.
    if (FAILED(hr)) DebugPrintf("%s: COM error, hr=0x%x\n", "CManager::CreateServer1", unsigned(hr));
    return hr;
}

HRESULT CManager::CreateServerMediaSessionImpl(BSTR streamName, BSTR info, BSTR description,
                                               IServerMediaSession** ret) {
    return CreateObject<CServerMediaSession>(ret, [&](CServerMediaSession* impl) {
        impl->Initialize(this, *mEnvironment, streamName, info, description);
    });
}

HRESULT CManager::CreateServerVideoSubsessionImpl(ULONG maxQueuedFrmames, ULONG videoWidth1, ULONG videoHeight1,
                                                  ULONG timestampFrequency, BSTR payloadFormatName,
                                                  USHORT portNum, ULONG estBitrate, IServerMediaSubsession** ret) {
    // Video, audio and AAC subsessions are all the same class; only the initializer chosen here
    // tells them apart.
    return CreateObject<CServerMediaSubsession>(ret, [&](CServerMediaSubsession* impl) {
        impl->InitializeVideo(this, *mEnvironment, maxQueuedFrmames, videoWidth1, videoHeight1, timestampFrequency,
                              payloadFormatName, portNum, estBitrate);
    });
}

HRESULT CManager::CreateServerAudioSubsessionImpl(ULONG maxQueuedFrmames, BYTE payloadType,
                                                  ULONG timestampFrequency, BSTR payloadFormatName,
                                                  ULONG numChannels1, USHORT portNum, ULONG estBitrate,
                                                  LONG endianSwap16, IServerMediaSubsession** ret) {
    return CreateObject<CServerMediaSubsession>(ret, [&](CServerMediaSubsession* impl) {
        impl->InitializeAudio(this, *mEnvironment, maxQueuedFrmames, payloadType, timestampFrequency,
                              payloadFormatName, numChannels1, portNum, estBitrate, endianSwap16);
    });
}

HRESULT CManager::CreateClientImpl(BSTR name, LONG tunnelOverHTTP, IClient** ret) {
    return CreateObject<CClient>(ret, [&](CClient* impl) { impl->Initialize(this, mEnvironment, name, tunnelOverHTTP); });
}

HRESULT CManager::CreateMediaSessionImpl(BSTR sdpDescription, IMediaSession** ret) {
    return CreateObject<CMediaSession>(ret,
                                       [&](CMediaSession* impl) { impl->Initialize(sdpDescription, this, mEnvironment); });
}

HRESULT CManager::CreateServerAACSubsessionImpl(ULONG maxQueuedFrmames, USHORT audioObjectType,
                                                USHORT sampleFrquencyProfile, USHORT channelConfiguration,
                                                USHORT portNum, ULONG estBitrate, IServerMediaSubsession** ret) {
    return CreateObject<CServerMediaSubsession>(ret, [&](CServerMediaSubsession* impl) {
        // portNum and estBitrate go ahead of the three AAC values here, unlike in this method's
        // own parameter list. All are integers, so the compiler would accept a mixed-up order.
        impl->InitializeAAC(this, *mEnvironment, maxQueuedFrmames, portNum, estBitrate, audioObjectType,
                            sampleFrquencyProfile, channelConfiguration);
    });
}

HRESULT CManager::CreateUserAuthenticationDatabaseImpl(BSTR realm, IUserAuthenticationDatabase** ret) {
    // Unlike the other initializers, this one gets no environment, only the manager and the realm.
    return CreateObject<CUserAuthenticationDatabase>(
        ret, [&](CUserAuthenticationDatabase* impl) { impl->Initialize(this, realm); });
}

}  // namespace tarpon
