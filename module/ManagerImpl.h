// CManager: the root object.  The host creates it through the class factory;
// it owns one scheduler (and so one loop thread) and one usage environment,
// and makes every other object through its factory methods, which run on the
// loop thread.  Run, Stop and the packet-buffer property run on the caller's
// thread; the factories are marshalled.  Release every object of a manager
// before the manager, and never drop its last reference on its loop thread.
#pragma once

#include <tarpon/Tarpon.h>

#include "core/ComObject.h"
#include "core/Loop.h"
#include "platform/AutoResetEvent.h"

namespace tarpon {

class CManager : public ComObject<IManager, ClassKind::Manager> {
public:
    CManager();

    // IManager
    HRESULT CreateServer(
        USHORT port, IUserAuthenticationDatabase* userAuthDB, ULONG reclamationTestSeconds, IServer** ret) override;
    HRESULT Run() override;
    HRESULT Stop() override;
    HRESULT CreateServerMediaSession(BSTR streamName, BSTR info, BSTR description, IServerMediaSession** ret) override;
    HRESULT CreateServerVideoSubsession(ULONG maxQueuedFrmames, ULONG videoWidth1, ULONG videoHeight1,
        ULONG timestampFrequency, BSTR payloadFormatName, USHORT portNum, ULONG estBitrate,
        IServerMediaSubsession** ret) override;
    HRESULT CreateServerAudioSubsession(ULONG maxQueuedFrmames, BYTE payloadType, ULONG timestampFrequency,
        BSTR payloadFormatName, ULONG numChannels1, USHORT portNum, ULONG estBitrate, LONG endianSwap16,
        IServerMediaSubsession** ret) override;
    HRESULT CreateClient(BSTR name, LONG tunnelOverHTTP, IClient** ret) override;
    HRESULT CreateMediaSession(BSTR sdpDescription, IMediaSession** ret) override;
    HRESULT get_OutPacketBufferMaxSize(ULONG* pVal) override;
    HRESULT put_OutPacketBufferMaxSize(ULONG value) override;
    HRESULT CreateUserAuthenticationDatabase(BSTR realm, IUserAuthenticationDatabase** ret) override;
    HRESULT CreateServerAACSubsession(ULONG maxQueuedFrmames, USHORT audioObjectType, USHORT sampleFrquencyProfile,
        USHORT channelConfiguration, USHORT portNum, ULONG estBitrate, IServerMediaSubsession** ret) override;

    // Implementation operations, on the loop thread.
    virtual HRESULT CreateServerImpl(
        USHORT port, IUserAuthenticationDatabase* userAuthDB, ULONG reclamationTestSeconds, IServer** ret);
    virtual HRESULT CreateServerMediaSessionImpl(
        BSTR streamName, BSTR info, BSTR description, IServerMediaSession** ret);
    virtual HRESULT CreateServerVideoSubsessionImpl(ULONG maxQueuedFrmames, ULONG videoWidth1, ULONG videoHeight1,
        ULONG timestampFrequency, BSTR payloadFormatName, USHORT portNum, ULONG estBitrate,
        IServerMediaSubsession** ret);
    virtual HRESULT CreateServerAudioSubsessionImpl(ULONG maxQueuedFrmames, BYTE payloadType, ULONG timestampFrequency,
        BSTR payloadFormatName, ULONG numChannels1, USHORT portNum, ULONG estBitrate, LONG endianSwap16,
        IServerMediaSubsession** ret);
    virtual HRESULT CreateClientImpl(BSTR name, LONG tunnelOverHTTP, IClient** ret);
    virtual HRESULT CreateMediaSessionImpl(BSTR sdpDescription, IMediaSession** ret);
    virtual HRESULT CreateServerAACSubsessionImpl(ULONG maxQueuedFrmames, USHORT audioObjectType,
        USHORT sampleFrquencyProfile, USHORT channelConfiguration, USHORT portNum, ULONG estBitrate,
        IServerMediaSubsession** ret);
    virtual HRESULT CreateUserAuthenticationDatabaseImpl(BSTR realm, IUserAuthenticationDatabase** ret);

    // ---- For the module's own classes ----

    // The loop that runs this object's marshalled calls, and that every
    // object the manager makes is given (borrowed).
    CLoop* MarshalLoop() { return mLoop; }

    // ---- For the module's tests and benchmarks ----
    CLoop* LoopForTesting() { return mLoop; }
    CMyUsageEnvironment* EnvironmentForTesting() const { return mLoop->Environment(); }
    CMyTaskScheduler& SchedulerForTesting() const { return mLoop->SchedulerForTesting(); }
    // See CLoop::RunOnLoop.
    void RunOnLoopForTesting(TaskFunc* fn, void* context) { mLoop->RunOnLoop(fn, context); }

protected:
    ~CManager() override;

private:
    template <class T, class I, class Init>
    HRESULT CreateObject(I** ret, Init&& init);

    CLoop* mLoop;           // one reference held; the objects made here hold theirs
    bool mRunning = false;  // host thread only
};

}  // namespace tarpon
