// One pushed stream: its tracks' transports, RECORD, republishing and end.
#include "server/PushSession.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "core/ComError.h"
#include "core/DebugPrintf.h"
#include "platform/Bstr.h"
#include "publishing/ServerMediaSubsessionImpl.h"
#include "receiving/MediaSessionImpl.h"
#include "receiving/MediaSubsessionImpl.h"
#include "server/MyRTSPClientConnection.h"
#include "server/MyServerMediaSession.h"
#include "server/PushAcceptor.h"
#include "server/PushRequest.h"
#include "server/PushTrackFeeder.h"
#include "server/ServerMediaSessionImpl.h"
#include "server/SourceAddressFilter.h"
#include "server/TunnelMediaPipe.h"

namespace tarpon {

namespace {

// Drives one announced stream from its first SETUP to its end. Prepare closes the receive sockets
// and taps each track with its feeder; HandleSetup then binds a track to the pusher's connection,
// tunnel or UDP ports, and RECORD starts a check each second that reports arriving packets as
// liveness. With the republish option, the feeders of the tracks that were set up also become a
// stream of this server. TEARDOWN and the destructor both finish in End, which takes effect once
// and undoes all this in a fixed order.
constexpr char kSourceFile[] = "PushSession";

int SocketOf(Groupsock* group) { return group != nullptr ? group->socketNum() : -1; }

// The track's control path as a SETUP URL ends with it ("streamid=0",
// "trackID=1"), without a URL's scheme and host.
std::string ControlPath(const MediaSubsession& track) {
    std::string control = track.controlPath() != nullptr ? track.controlPath() : "";
    const size_t scheme = control.find("://");
    if (scheme != std::string::npos) {
        const size_t slash = control.find('/', scheme + 3);
        control = slash == std::string::npos ? std::string() : control.substr(slash + 1);
    }
    while (!control.empty() && control.back() == '/') control.pop_back();
    return control;
}

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Reasons without a track counterpart, such as a replaced announce or a closing server, are
// reported as a lost connection.
LONG TrackEndFor(LONG pushEnd) {
    switch (pushEnd) {
        case TARPON_PUSH_END_TEARDOWN:
            return TARPON_TRACK_END_TEARDOWN;
        case TARPON_PUSH_END_TIMEOUT:
            return TARPON_TRACK_END_SILENCE;
        default:
            return TARPON_TRACK_END_CONNECTION;
    }
}

}  // namespace

// mSessionObject and mSession refer to the same object, once as the interface and once as the
// implementation. Each feeder is allocated on its own, so the pointer given to SetTap stays good
// when mTracks moves its elements while growing.
CPushSession::CPushSession(std::shared_ptr<CPushAcceptor> acceptor, std::string name, std::string user,
    std::string address, const struct sockaddr_storage& pusher, CMediaSession* session)
    : mAcceptor(std::move(acceptor)),
      mName(std::move(name)),
      mUser(std::move(user)),
      mAddress(std::move(address)),
      mPusher(pusher),
      mSessionObject(session),
      mSession(session),
      mLink(std::make_shared<CPushLink>()) {
    for (CMediaSubsession* object : session->Tracks()) {
        Track track;
        track.object = object;
        track.library = object->LibraryTrack();
        track.feeder = std::make_unique<CPushTrackFeeder>(*track.library, mClock);
        mTracks.push_back(std::move(track));
    }
}

// A closing server overrides the reason set through SetEndReason. After a TEARDOWN this call does
// nothing, since End has already run.
CPushSession::~CPushSession() { End(mAcceptor->ServerClosing() ? TARPON_PUSH_END_SERVER : mEndReason); }

void CPushSession::Prepare() {
    for (Track& track : mTracks) {
        // The sockets exist before any transport is agreed. The UDP branch of HandleSetup later
        // admits the pusher; a track sent over TCP leaves them as they are.
        if (RTPSource* rtp = track.library->rtpSource()) AcceptNothing(SocketOf(rtp->RTPgs()));
        if (RTCPInstance* rtcp = track.library->rtcpInstance()) AcceptNothing(SocketOf(rtcp->RTCPgs()));
        track.object->SetConnection(mLink);
        track.object->SetTap(track.feeder.get());
    }
}

// The '/' check keeps "cam1" from claiming "cam10", while "cam1/trackID=1" still belongs to it.
bool CPushSession::Names(const std::string& path) const {
    return path == mName ||
           (path.size() > mName.size() && path.compare(0, mName.size(), mName) == 0 && path[mName.size()] == '/');
}

// The callers have already matched the path with Names, so a matching tail is enough:
// "cam1/trackID=1" finds the track whose control is "trackID=1".
CPushSession::Track* CPushSession::FindTrack(const std::string& path) {
    for (Track& track : mTracks) {
        const std::string control = ControlPath(*track.library);
        // An empty or "*" control does not tell one track from another, so such a track can be
        // reached only through the single-track case below.
        if (control.empty() || control == "*") continue;
        if (path == mName + "/" + control || EndsWith(path, "/" + control)) return &track;
    }
    // A stream of one track may be set up by its own URL.
    if (mTracks.size() == 1 && path == mName) return &mTracks[0];
    return nullptr;
}

void CPushSession::HandleSetup(CMyRTSPServer::CMyRTSPClientConnection& connection, u_int32_t sessionId,
    const std::string& path, const char* request) {
    Track* track = FindTrack(path);
    if (track == nullptr) {
        connection.Answer("404 Stream Not Found");
        return;
    }
    std::string header;
    PushTransport transport;
    if (!RequestHeader(request, "Transport", &header) || !ParsePushTransport(header, &transport) ||
        transport.multicast) {
        connection.Answer("461 Unsupported Transport");
        return;
    }
    // A track is set up once, and none can be added after RECORD.
    if (mRecording || track->setUp) {
        connection.Answer("455 Method Not Valid in This State");
        return;
    }
    char answer[256];
    if (transport.tcp) {
        if (!transport.hasChannels) {
            // A pusher that names no channels gets a pair by track position: the third track,
            // index 2, gets 4 and 5.
            transport.rtpChannel = unsigned(2 * (track - mTracks.data()));
            transport.rtcpChannel = transport.rtpChannel + 1;
        }
        int socket = connection.MediaSocket();
        if (connection.Tunnelled()) {
            // Through an HTTP tunnel the frames come base64-encoded; the
            // connection decodes them into a pipe the tracks read instead.
            if (!mTunnelPipe) mTunnelPipe = connection.TunnelPipe();
            // The tracks of a push share one tunnel pipe, so a SETUP arriving through another
            // tunnel is refused.
            if (mTunnelPipe != connection.TunnelPipe()) {
                connection.Answer("461 Unsupported Transport");
                return;
            }
            mTunnelPipe->AddChannel(uint8_t(transport.rtpChannel));
            mTunnelPipe->AddChannel(uint8_t(transport.rtcpChannel));
            socket = mTunnelPipe->LibrarySocket();
        }
        track->library->rtpSource()->setStreamSocket(socket, uint8_t(transport.rtpChannel), nullptr);
        if (RTCPInstance* rtcp = track->library->rtcpInstance()) {
            rtcp->setStreamSocket(socket, uint8_t(transport.rtcpChannel), nullptr);
        }
        // This follows setStreamSocket, after which the library reads the connection's socket for
        // media. Request bytes found between the frames then need the handler to reach the
        // connection.
        if (!connection.Tunnelled()) connection.RouteRequestBytesAroundMedia();
        std::snprintf(answer, sizeof answer, "RTP/AVP/TCP;unicast;interleaved=%u-%u;mode=record", transport.rtpChannel,
            transport.rtcpChannel);
    } else {
        // UDP needs the pusher's ports: the RTCP port is where reports go, and the answer repeats
        // both.
        if (!transport.hasPorts) {
            connection.Answer("461 Unsupported Transport");
            return;
        }
        RTPSource* rtp = track->library->rtpSource();
        RTCPInstance* rtcp = track->library->rtcpInstance();
        AcceptOnlyFrom(SocketOf(rtp->RTPgs()), mPusher);
        if (rtcp != nullptr) {
            AcceptOnlyFrom(SocketOf(rtcp->RTCPgs()), mPusher);
            // Receiver reports go back to the pusher's RTCP port.
            rtcp->RTCPgs()->changeDestinationParameters(mPusher, Port(uint16_t(transport.rtcpPort)), 255);
        }
        // The library sees this end as the receiving client, so the pusher's port is its
        // serverPortNum and clientPortNum is ours. The answer takes the pusher's view: ports
        // 5000-5001 against our 6970 give client_port=5000-5001 and server_port=6970-6971.
        track->library->serverPortNum = uint16_t(transport.rtpPort);
        const unsigned ours = track->library->clientPortNum();
        std::snprintf(answer, sizeof answer, "RTP/AVP;unicast;client_port=%u-%u;server_port=%u-%u;mode=record",
            transport.rtpPort, transport.rtcpPort, ours, ours + 1);
    }
    // Set only after the refusals above, so a pusher refused one transport can try another for the
    // same track.
    track->setUp = true;
    connection.AnswerSetup(sessionId, answer);
}

bool CPushSession::HandleRequest(CMyRTSPServer::CMyRTSPClientConnection& connection, u_int32_t sessionId,
    const std::string& method, const char* request) {
    // The result says whether the push has ended, so a request that is not authorized returns
    // false and leaves the push running.
    if (!connection.AuthorizeRequest(method.c_str(), mName.c_str(), request)) return false;
    if (method == "RECORD") {
        bool anySetUp = false;
        for (const Track& track : mTracks) anySetUp = anySetUp || track.setUp;
        if (!anySetUp) {
            connection.Answer("455 Method Not Valid in This State", sessionId);
            return false;
        }
        // A repeated RECORD is answered without starting again. Starting comes before the answer,
        // so a ComError thrown there reaches the caller, which answers 500 instead of 200.
        if (!mRecording) StartRecording();
        connection.Answer("200 OK", sessionId);
        return false;
    }
    if (method == "TEARDOWN") {
        connection.Answer("200 OK", sessionId);
        // mHandling tells Unpublish which connection is in the middle of a request. It is set just
        // around this End and is null when the push ends by other paths.
        mHandling = &connection;
        End(TARPON_PUSH_END_TEARDOWN);
        mHandling = nullptr;
        // True makes the client session end itself as well.
        return true;
    }
    // rtspclientsink pauses at its end, before TEARDOWN; a pause stops
    // nothing here (what still comes is taken).
    if (method == "PAUSE") {
        connection.Answer("200 OK", sessionId);
        return false;
    }
    if (method == "GET_PARAMETER" || method == "SET_PARAMETER" || method == "OPTIONS") {
        connection.AnswerKeepAlive(sessionId);
        return false;
    }
    // PLAY and the rest name nothing a pusher can do.
    connection.Answer("455 Method Not Valid in This State", sessionId);
    return false;
}

void CPushSession::StartRecording() {
    mRecording = true;
    if (RTPSource* first = mTracks.empty() ? nullptr : mTracks[0].library->rtpSource()) {
        mLastPackets = first->receptionStatsDB().totNumPacketsReceived();
    }
    UsageEnvironment& env = mTracks[0].library->parentSession().envir();
    // The delay is in microseconds, so the first check comes after one second. The task holds a
    // bare pointer to this push, which is why End must cancel it.
    mCheckTask = env.taskScheduler().scheduleDelayedTask(1000000, &OnCheck, this);
    if ((mAcceptor->Options() & TARPON_PUSH_REPUBLISH) != 0) Republish();
}

// Sums the packets of all tracks, so one active track is enough to keep the session alive. When
// the sum stands still, no liveness is reported and the session's own timeout can run out.
void CPushSession::OnCheck(void* self) {
    auto* push = static_cast<CPushSession*>(self);
    // The task that has just fired is no longer pending, so its token is cleared before anything
    // else.
    push->mCheckTask = nullptr;
    unsigned packets = 0;
    for (const Track& track : push->mTracks) {
        if (RTPSource* rtp = track.library->rtpSource()) packets += rtp->receptionStatsDB().totNumPacketsReceived();
    }
    // Tests for a difference rather than an increase, so a counter that wraps still counts as
    // traffic.
    if (packets != push->mLastPackets) {
        push->mLastPackets = packets;
        if (push->mLiveness) push->mLiveness();
    }
    UsageEnvironment& env = push->mTracks[0].library->parentSession().envir();
    // Delayed tasks run once, so each check schedules the next.
    push->mCheckTask = env.taskScheduler().scheduleDelayedTask(1000000, &OnCheck, push);
}

void CPushSession::Republish() {
    CMyRTSPServer* server = mAcceptor->Server();
    // Without a server the push goes on recording and is simply not served again.
    if (server == nullptr) return;
    CLoop* loop = mAcceptor->Loop();
    UsageEnvironment& env = server->envir();
    auto* stream = new (std::nothrow) CServerMediaSession();
    CHECK_HR(stream != nullptr ? S_OK : E_OUTOFMEMORY);
    ComPtr<IServerMediaSession> object(stream);
    BSTR name = BstrFromNarrow(mName.c_str());
    // The BSTR has no owner to release it, so it is freed on both the failing and the normal path.
    try {
        stream->Initialize(loop, env, name, nullptr, nullptr);
    } catch (...) {
        SysFreeString(name);
        throw;
    }
    SysFreeString(name);
    unsigned served = 0;
    for (Track& track : mTracks) {
        if (!track.setUp) continue;
        ComPtr<IServerMediaSubsession> published =
            ComPtr<IServerMediaSubsession>::Attach(track.feeder->Publish(loop, env));
        // A track that the feeder cannot publish is left out, and the others are still served.
        if (!published) continue;
        CHECK_HR(stream->AddSubsessionImpl(published.Get()));
        ++served;
    }
    if (served == 0) {
        DebugPrintf("CPushSession: %s has no track that can be served again\n", mName.c_str());
        // Nothing was filed, so only the feeders need undoing; the new session goes with its local
        // pointer.
        for (Track& track : mTracks) track.feeder->Unpublish();
        return;
    }
    mAcceptor->File(stream->LibrarySession());
    stream->SessionHandedOver();
    // Remembered only once filed, so Unpublish can take an empty mRepublished to mean there is
    // nothing to unfile.
    mRepublished = object;
    mRepublishedImpl = stream;
}

// Feeders are detached even when no stream was filed. The library session may already be gone, and
// then there is nothing to take from the acceptor.
void CPushSession::Unpublish() {
    for (Track& track : mTracks) track.feeder->Unpublish();
    if (!mRepublished) return;
    if (CMyServerMediaSession* library = mRepublishedImpl->LibrarySession()) mAcceptor->Unfile(library, mHandling);
    mRepublished = ComPtr<IServerMediaSession>();
    mRepublishedImpl = nullptr;
}

void CPushSession::End(LONG reason) {
    // Set before any other step, so a second call, from the destructor or from within this one,
    // returns at once and the first reason stands.
    if (mEnded) return;
    mEnded = true;
    // The tracks share mLink and may outlive this push with the host's session object, so they
    // learn of the end from it rather than from a pointer to the push.
    mLink->open = false;
    if (!mTracks.empty() && mCheckTask != nullptr) {
        mTracks[0].library->parentSession().envir().taskScheduler().unscheduleDelayedTask(mCheckTask);
    }
    for (Track& track : mTracks) {
        // The feeders die with this push, so the tracks must let go of them first. A track whose
        // library side is already gone is skipped.
        if (track.object->LibraryTrack() != nullptr) track.object->SetTap(nullptr);
    }
    Unpublish();
    // The session object stays with the host; its tracks detach.
    ComPtr<IMediaSession> hold(mSessionObject);
    // hold keeps the session object alive through this call, even if closing it drops other
    // references.
    mSession->EndAndClose(TrackEndFor(reason));
    // Its tracks, which read it, are closed.
    mTunnelPipe.reset();
    mAcceptor->Forget(this);
    // The host is told last, when the stream is unpublished and its tracks are closed, and only
    // about a push marked as accepted.
    if (mAccepted) mAcceptor->NotifyEnded(mName, reason);
}

}  // namespace tarpon
