// NativeServer: publishing streams from Python and hearing their viewers.
#include "NativeServer.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <tarpon/HostObject.h>
#include <tarpon/HostString.h>

#include "TarponError.h"

namespace tarpon_py {
namespace {

using tarpon::ComPtr;
using tarpon::HostString;
using tarpon::Utf8FromBstr;

// Runs on the loop thread: turns each join or leave into a queued event.
// The session holds a reference to it (SetCallback) until Close clears it.
class ViewerListener : public tarpon::HostObject<IServerMediaSessionCB, IServerMediaSessionAddressCB> {
public:
    // All streams of a server share one event queue, so each listener carries its stream's name to
    // tell their events apart.
    ViewerListener(std::shared_ptr<EventQueue> events, std::string stream)
        : mEvents(std::move(events)), mStream(std::move(stream)) {}
    HRESULT OnJoinSessionFrom(BSTR userName, BSTR address) override { return Push(true, userName, address); }
    HRESULT OnLeaveSessionFrom(BSTR userName, BSTR address) override { return Push(false, userName, address); }
    // Not called: the address form above is answered instead.
    HRESULT OnJoinSession(BSTR, ULONG) override { return S_OK; }
    HRESULT OnLeaveSession(BSTR, ULONG) override { return S_OK; }
    // Neither parameter call reaches the queue: a set reports success and drops its value, a get
    // reports that it is not implemented and leaves the output untouched.
    HRESULT OnSetParameter(BSTR, BSTR) override { return S_OK; }
    HRESULT OnGetParameter(BSTR, BSTR*) override { return E_NOTIMPL; }

private:
    // The library calls this through a COM-style interface, so no exception may leave it. Whatever
    // the string conversion or the queue throws is returned as E_OUTOFMEMORY, and that event is
    // lost.
    HRESULT Push(bool join, BSTR userName, BSTR address) {
        try {
            mEvents->Push({join, mStream, Utf8FromBstr(userName), Utf8FromBstr(address)});
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    std::shared_ptr<EventQueue> mEvents;
    const std::string mStream;
};

}  // namespace

void NativeServer::EnableTls(const std::string& chain, const std::string& key, unsigned tlsPort, bool tlsOnly) {
    if (!mServer) throw TarponError("the server is closed", TARPON_E_NOT_RUNNING);
    tarpon::ComPtr<IServerTls> tls;
    CheckHr(mServer->QueryInterface(IServerTls::iid, tls.ReceiveVoid()), "the server has no TLS");
    // Each may be a file name or PEM text; a file beside PEM text is read
    // here.  No message names PEM text: it may be the key.
    auto isPem = [](const std::string& v) { return v.find("-----BEGIN") != std::string::npos; };
    // PEM text comes back unchanged; anything else is opened as a file and read whole, in binary
    // mode so that no byte is altered. The error may name v because PEM text has already returned
    // by then.
    auto text = [&](const std::string& v, const char* what) {
        if (isPem(v)) return v;
        std::ifstream in(v, std::ios::binary);
        if (!in) throw TarponError(std::string("cannot read the TLS ") + what + " file " + v, TARPON_E_TLS_BAD_KEY);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    HRESULT hr = S_OK;
    std::string named;
    // Two file names go to the library as they are. If either value is PEM text, both are passed
    // as text: with a chain file and a key given as text, the chain is read here first.
    if (!isPem(chain) && !isPem(key)) {
        hr = tls->SetCertificateFiles(HostString(chain).Get(), HostString(key).Get());
        // Filled only in this branch, so the message below adds file names but stays without them
        // when PEM text was given.
        named = " (" + chain + ", " + key + ")";
    } else {
        std::string keyText = text(key, "private key");
        hr = tls->SetCertificatePem(HostString(text(chain, "certificate chain")).Get(), HostString(keyText).Get());
        std::fill(keyText.begin(), keyText.end(), '\0');
    }
    CheckHr(hr, (hr == TARPON_E_TLS_BAD_KEY ? "the TLS private key is not usable or not the certificate's"
                                            : "the TLS certificate chain is not usable") +
                    named);
    // Comes after the certificate and key have been accepted, so a bad pair throws before the port
    // is touched.
    CheckHr(tls->EnableTls(USHORT(tlsPort), tlsOnly ? TARPON_TLS_ONLY : 0),
        "cannot serve rtsps:// on port " + std::to_string(tlsPort) + " (in use?)");
}

NativeServer::NativeServer(unsigned port, const std::vector<std::pair<std::string, std::string>>& users,
    const std::string& realm, unsigned httpPort)
    : mManager(ManagerHandle::Start()), mEvents(std::make_shared<EventQueue>()) {
    // A constructor that throws never runs its destructor, so the catch block calls Close itself.
    // Close therefore has to cope with a half-built server, where mUsers or mServer may still be
    // null; mManager and mEvents are already set.
    try {
        // With no users mUsers stays null, and CreateServer below receives that null, meaning no
        // authentication. The table is filled before the server exists, so the first connection
        // already meets all the users.
        if (!users.empty()) {
            const HostString realmText(realm);
            CheckHr(mManager->Get()->CreateUserAuthenticationDatabase(realmText.Get(), mUsers.Receive()),
                "cannot create the user table");
            for (const auto& [name, password] : users) {
                const HostString n(name), p(password);
                CheckHr(mUsers->AddUserRecord(n.Get(), p.Get()), "cannot add the user '" + name + "'");
            }
        }
        CheckHr(mManager->Get()->CreateServer(USHORT(port), mUsers.Get(), 65, mServer.Receive()),
            "cannot listen for RTSP on port " + std::to_string(port));
        if (httpPort != 0) {
            VARIANT_BOOL opened = VARIANT_FALSE;
            CheckHr(mServer->SetupRTSPOverHTTP(LONG(httpPort), &opened), "cannot set up RTSP over HTTP");
            // The call reports through two channels: the HRESULT checked above, and this flag,
            // which can say that the port did not open although the call itself succeeded.
            if (opened != VARIANT_TRUE)
                throw TarponError(
                    "cannot listen for RTSP over HTTP on port " + std::to_string(httpPort) + " (in use?)", E_FAIL);
        }
    } catch (...) {
        Close();
        throw;
    }
}

NativeServer::~NativeServer() { Close(); }

void NativeServer::CheckOpen() {
    if (!mManager) throw TarponError("the server is closed", TARPON_E_NOT_RUNNING);
}

std::vector<std::shared_ptr<NativeTrack>> NativeServer::Publish(const std::string& name,
    const std::vector<TrackRequest>& requests, const std::string& info, const std::string& description) {
    // The lock is held to the end, so Close cannot release the manager behind the raw pointer
    // below.
    std::lock_guard<std::mutex> lock(mMutex);
    CheckOpen();
    IManager* manager = mManager->Get();
    // The stream is built in locals and reaches mSessions and mTracks only once the server has
    // taken it. A throw before that leaves both lists as they were.
    ComPtr<IServerMediaSession> session;
    {
        const HostString n(name), i(info), d(description);
        CheckHr(manager->CreateServerMediaSession(n.Get(), i.Get(), d.Get(), session.Receive()),
            "cannot create the stream '" + name + "'");
    }
    std::vector<std::shared_ptr<NativeTrack>> made;
    for (const TrackRequest& wanted : requests) {
        ComPtr<IServerMediaSubsession> track;
        bool video = false;
        if (wanted.kind == "H264" || wanted.kind == "H265") {
            // The kind is the payload format name; both run at 90 kHz.
            video = true;
            const HostString format(wanted.kind);
            CheckHr(manager->CreateServerVideoSubsession(wanted.maxQueued, wanted.width, wanted.height, 90000,
                        format.Get(), USHORT(wanted.firstPort), wanted.bitrateKbps, track.Receive()),
                "cannot create an " + std::string(wanted.kind == "H264" ? "H.264" : "H.265") + " track");
        } else if (wanted.kind == "AAC") {
            CheckHr(manager->CreateServerAACSubsession(wanted.maxQueued, USHORT(wanted.objectType),
                        USHORT(wanted.frequencyIndex), USHORT(wanted.channelConfig), USHORT(wanted.firstPort),
                        wanted.bitrateKbps, track.Receive()),
                "cannot create an AAC track");
        } else {
            // Kinds are matched exactly, case included: "h264" ends here. Tracks made earlier in
            // the loop are dropped with the locals.
            throw TarponError("unknown kind of track '" + wanted.kind + "'", E_INVALIDARG);
        }
        // The start mode is set before the track joins the session, so it is in force before a
        // viewer can reach the track.
        if (wanted.startOldest) {
            ComPtr<IServerMediaSubsessionStart> start;
            CheckHr(track->QueryInterface(IServerMediaSubsessionStart::iid, start.ReceiveVoid()),
                "the track has no start mode");
            CheckHr(start->put_StartMode(TARPON_START_OLDEST), "cannot set the track's start mode");
        }
        CheckHr(session->AddSubsession(track.Get()), "cannot add a track to the stream '" + name + "'");
        // The caller and mTracks share the same NativeTrack objects, so Close can shut down a
        // track that Python still holds.
        made.push_back(std::make_shared<NativeTrack>(track.Get(), video));
    }
    {
        // The listener is attached before the stream is published, so the first viewer's join is
        // not missed.
        auto listener = ComPtr<IServerMediaSessionCB>::Attach(new ViewerListener(mEvents, name));
        CheckHr(session->SetCallback(listener.Get()), "cannot listen to the stream's viewers");
    }
    CheckHr(mServer->AddServerMediaSession(session.Get()), "cannot publish the stream '" + name + "'");
    mSessions.push_back(session);
    mTracks.insert(mTracks.end(), made.begin(), made.end());
    return made;
}

unsigned long NativeServer::ConnectionCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    CheckOpen();
    // The limit interface is asked for on each call and let go at return, so Close has no extra
    // reference to release.
    ComPtr<IServerConnectionLimit> limit;
    CheckHr(mServer->QueryInterface(IServerConnectionLimit::iid, limit.ReceiveVoid()), "no connection count");
    ULONG count = 0;
    CheckHr(limit->get_ConnectionCount(&count), "cannot read the connection count");
    return count;
}

void NativeServer::SetMaxConnections(unsigned long value) {
    std::lock_guard<std::mutex> lock(mMutex);
    CheckOpen();
    ComPtr<IServerConnectionLimit> limit;
    CheckHr(mServer->QueryInterface(IServerConnectionLimit::iid, limit.ReceiveVoid()), "no connection limit");
    CheckHr(limit->put_MaxConnections(ULONG(value)), "cannot set the connection limit");
}

void NativeServer::AcceptPushes(bool republish, const std::vector<std::string>& publishers, size_t queueFrames) {
    std::lock_guard<std::mutex> lock(mMutex);
    CheckOpen();
    // Without a user table the publishers list is ignored. Rights are only ever added: a name
    // given in an earlier call keeps its right when a later call leaves it out.
    if (mUsers) {
        ComPtr<IUserPublishRights> rights;
        CheckHr(mUsers->QueryInterface(IUserPublishRights::iid, rights.ReceiveVoid()), "the user table has no rights");
        for (const std::string& name : publishers) {
            const HostString n(name);
            CheckHr(rights->SetPublishRight(n.Get(), VARIANT_TRUE), "cannot let '" + name + "' push");
        }
    }
    if (!mPush) CheckHr(mServer->QueryInterface(IServerPush::iid, mPush.ReceiveVoid()), "the server takes no pushes");
    if (!mDecision) {
        CheckHr(mServer->QueryInterface(IServerPushDecision::iid, mDecision.ReceiveVoid()),
            "the server takes no later answers to pushes");
    }
    // One host serves every later call, so queueFrames counts only in the call that creates it; a
    // later call changes just the rights and the options.
    if (!mPushHost) {
        mPushHost = ComPtr<PushHost>::Attach(new PushHost(queueFrames));
        CheckHr(mPush->SetPushCallback(mPushHost.Get()), "cannot hear pushed streams");
    }
    // Switched on last, when the rights are set and the host is listening, so no push is accepted
    // with nobody to hear it. With republish true both flags are sent, otherwise only the accept
    // flag.
    CheckHr(mPush->put_PushOptions(TARPON_PUSH_ACCEPT | (republish ? TARPON_PUSH_REPUBLISH : 0)),
        "cannot accept pushed streams");
}

ComPtr<PushHost> NativeServer::Pushes() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Returns a counted reference, which keeps the host alive for the caller even if Close drops
    // mPushHost meanwhile. After Close the result is null again.
    return mPushHost;
}

bool NativeServer::DecidePush(const std::string& name, HRESULT answer) {
    ComPtr<IServerPushDecision> decision;
    ComPtr<PushHost> host;
    {
        // The lock covers only the copying. The two references keep both objects alive through the
        // calls below, even if Close runs at the same time.
        std::lock_guard<std::mutex> lock(mMutex);
        decision = mDecision;
        host = mPushHost;
    }
    if (!decision || !host) return false;  // closed
    const ComPtr<IMediaSession> session = host->SessionOf(name);
    if (!session) return false;
    // Outside our lock: the call waits for the loop thread, which may be
    // calling OnAnnounce or OnPushEnded of the host meanwhile.
    const HRESULT hr = decision->DecidePush(session.Get(), answer);
    // This tests the answer given, not the result of the call: a refused push is forgotten
    // whatever DecidePush returned, while an accepted one stays with the host.
    if (FAILED(answer)) host->Forget(name);
    // Only S_OK counts as delivered; a success code such as S_FALSE also gives false.
    return hr == S_OK;
}

void NativeServer::Close() {
    std::lock_guard<std::mutex> lock(mMutex);
    // A null mManager marks the server as closed, so the destructor may safely follow an explicit
    // Close or the one in the constructor's catch block.
    if (!mManager) return;
    // The callback is cleared before the host is closed, so the library is told to stop calling
    // the host first.
    if (mPush) mPush->SetPushCallback(nullptr);
    mPush.Reset();
    mDecision.Reset();
    if (mPushHost) mPushHost->Close();
    // The library's order: the server before its streams, the streams before
    // their tracks, the user table after the server, the manager last.
    for (auto& session : mSessions) session->SetCallback(nullptr);
    mServer.Reset();
    mSessions.clear();
    // Waits for any AddFrame still running on that track. Python may keep its NativeTrack, but its
    // calls throw from here on.
    for (auto& track : mTracks) track->Close();
    mTracks.clear();
    mUsers.Reset();
    // The queue is closed but mEvents is not reset, because Events dereferences it without a check
    // and must still work after Close.
    mEvents->Close();
    mPushHost.Reset();
    mManager->Stop();
    mManager.reset();
}

}  // namespace tarpon_py
